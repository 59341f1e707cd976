/*
 * Turns the library's results and C++ exceptions into Python exceptions. loadErrorClasses fills
 * one static table of class handles, which has to happen before a failure is built or translated.
 * A result goes through failureOf, which picks the class by kind and adds the worker's pid and
 * host, while a thrown C++ exception goes through the registered translator, which sets the Python
 * error itself. The functions build or set Python objects and so need the GIL.
 */
#include "errors.h"

#include <worker/message_too_large.h>
#include <worker/timeout.h>

#include <string_view>
#include <system_error>

namespace worker::python {
namespace {

// Each handle owns a reference that is never dropped: py::handle has no destructor that would
// touch Python after the interpreter has finalized. loadErrorClasses fills the fields by position,
// so their order here and there must agree.
struct ErrorClasses {
    py::handle workerEnded, timedOut, notStarted, cancelled, strayMessage, tooLarge, poolFailed, confinement, unanswered;
};

// Held for the life of the process, as the module is.
ErrorClasses classes;

// The translator knows a confinement failure by this start of what() alone, so it must stay equal
// to the library's wording.
constexpr std::string_view confinementFailure = "cannot confine the worker";

// Without an ending the attribute is not set on the instance at all, rather than set to None here.
py::object withEnding(py::handle type, const std::string& text, const std::optional<parent::ExitResult>& ending)
{
    py::object exception = type(text);
    if (ending) {
        exception.attr("ending") = *ending;
    }
    return exception;
}

// The subclass of OSError that Python itself makes for the errno:
// FileNotFoundError, BrokenPipeError, ...
py::handle osErrorType(const std::system_error& error)
{
    // OSError chooses its subclass only when called with two arguments or more: errno 2 gives
    // FileNotFoundError. The sample dies on return, but its built-in class lives on, so a borrowed
    // handle is enough.
    const py::object sample = py::reinterpret_borrow<py::object>(PyExc_OSError)(error.code().value(), "");
    return reinterpret_cast<PyObject*>(Py_TYPE(sample.ptr()));
}

// The exception of the result's kind, with its text and its ending.
py::object failureOfKind(const parent::CallResult& result)
{
    using Kind = parent::CallResult::Kind;
    const std::string text = parent::describe(result);
    switch (result.kind) {
    case Kind::WorkerEnded:
    // Out of reach with its request: gone, as far as the caller can tell.
    case Kind::ConnectionLost:
        return withEnding(classes.workerEnded, text, result.ending);
    case Kind::TimedOut:
        return timedOut(text);
    case Kind::NotStarted:
        return withEnding(classes.notStarted, text, std::nullopt);
    case Kind::Cancelled:
        return withEnding(classes.cancelled, text, std::nullopt);
    case Kind::StrayMessage:
        return withEnding(classes.strayMessage, text, std::nullopt);
    case Kind::TooLarge:
        return withEnding(classes.tooLarge, text, result.ending);
    case Kind::Unanswered:
        return withEnding(classes.unanswered, text, result.ending);
    case Kind::Replied:
    case Kind::PoolFailed:
        break;
    }
    // Also reached by a Replied result, which is no failure: callers test ok() first.
    return withEnding(classes.poolFailed, text, std::nullopt);
}

} // namespace

void loadErrorClasses()
{
    const py::module_ errors = py::module_::import("worker.errors");
    const auto load = [&errors](const char* name) { return py::object(errors.attr(name)).release(); };
    classes = {load("WorkerEnded"), load("TimedOut"), load("NotStarted"), load("Cancelled"), load("StrayMessage"),
        load("MessageTooLarge"), load("PoolFailed"), load("ConfinementError"),
        load("Unanswered")};
}

void registerErrorTranslator()
{
    // An exception that no clause catches leaves the lambda, and pybind11 offers it to the
    // translators registered earlier.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (const parent::Timeout& timeout) {
            PyErr_SetObject(classes.timedOut.ptr(), timedOut(timeout.what()).ptr());
        } catch (const parent::MessageTooLarge& tooLong) {
            const py::object exception = withEnding(classes.tooLarge, tooLong.what(), std::nullopt);
            PyErr_SetObject(classes.tooLarge.ptr(), exception.ptr());
        } catch (const std::system_error& error) {
            const std::string text = error.what();
            // The text decides before the errno: EPERM under the confinement prefix gives
            // ConfinementError, not PermissionError.
            const py::handle type = text.starts_with(confinementFailure) ? classes.confinement : osErrorType(error);
            // Made with the text alone and given its errno after (with no
            // strerror), so that str() is the library's text as it is.
            const py::object exception = type(text);
            exception.attr("errno") = error.code().value();
            PyErr_SetObject(type.ptr(), exception.ptr());
        }
    });
}

py::object failureOf(const parent::CallResult& result)
{
    py::object exception = failureOfKind(result);
    // Pid 0 stands for no worker, and then neither attribute is set.
    if (result.workerPid != 0) {
        exception.attr("worker_pid") = result.workerPid;
        exception.attr("host") = result.host;
    }
    return exception;
}

py::object workerEnded(const std::optional<parent::ExitResult>& ending)
{
    if (ending) {
        return failureOf(parent::CallResult::workerEnded(*ending));
    }
    return withEnding(classes.workerEnded, "the worker's output ended", std::nullopt);
}

py::object timedOut(const std::string& text)
{
    return withEnding(classes.timedOut, text, std::nullopt);
}

void raise(const py::object& exception)
{
    // The error must be set before the throw, since error_already_set picks up the current Python
    // error when constructed. Passing the instance keeps the attributes already put on it.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

} // namespace worker::python
