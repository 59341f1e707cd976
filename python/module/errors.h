#pragma once

// The library's failures as Python exceptions (worker.errors), by kind,
// carrying the library's text and the worker's ending where there is one.

#include <worker/call_result.h>
#include <worker/exit_result.h>

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace worker::python {

namespace py = pybind11;

// Looks the exception classes up once, at the module's import.
void loadErrorClasses();

// Makes C++ exceptions of the library Python's: Timeout as worker.TimedOut,
// a confinement layer's std::system_error as worker.ConfinementError, any
// other std::system_error as OSError (BrokenPipeError, ...) with its errno.
void registerErrorTranslator();

// The exception, not raised, for a request that got no reply: worker.
// WorkerEnded, TimedOut, NotStarted, Cancelled, StrayMessage or PoolFailed,
// with describe(result) as its text. With the GIL.
py::object failureOf(const parent::CallResult& result);

// The same exception for a worker whose messages ended.
py::object workerEnded(const std::optional<parent::ExitResult>& ending);
py::object timedOut(const std::string& text);

// Raises `exception` in Python.
[[noreturn]] void raise(const py::object& exception);

} // namespace worker::python
