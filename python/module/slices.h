#pragma once

// Waiting on the library the way a Python program must: without the GIL,
// so that other threads and asyncio run, and in slices, so that Ctrl-C
// (any signal with a Python handler) is raised promptly.

#include "posix/deadline.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace worker::python {

namespace py = pybind11;

// The longest the library waits before the signal handlers run again.
inline constexpr std::chrono::milliseconds slice{50};

// Calls step(wait), `wait` being at most a slice and at most what is left
// until `deadline`, with the GIL released, until it returns true; false
// once the deadline has passed first. Between steps the signal handlers
// run, and what they raise (KeyboardInterrupt) is thrown.
template <class Step>
bool inSlices(const parent::Deadline& deadline, Step&& step)
{
    for (;;) {
        bool done = false;
        {
            const py::gil_scoped_release release;
            done = step(std::min(slice, deadline.left()));
        }
        if (done) {
            return true;
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (deadline.left() == std::chrono::milliseconds(0)) {
            return false;
        }
    }
}

// Locks `mutex`, at once when no other thread holds it, otherwise as
// inSlices waits; an unlocked lock once the deadline has passed first.
inline std::unique_lock<std::timed_mutex> lockInSlices(std::timed_mutex& mutex, const parent::Deadline& deadline)
{
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock) {
        inSlices(deadline, [&lock](std::chrono::milliseconds wait) { return lock.try_lock_for(wait); });
    }
    return lock;
}

} // namespace worker::python
