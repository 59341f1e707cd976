#pragma once

// Workers and pools still alive when the interpreter exits. Their threads
// take the GIL to hand output and results over, which they cannot once the
// interpreter is finalizing, so an atexit handler kills every worker and
// shuts every pool down first: no worker outlives a Python program that
// forgot one.

#include <pybind11/pybind11.h>

namespace worker::python {

class LiveObject {
public:
    // Both with the GIL.
    LiveObject();
    virtual ~LiveObject();
    LiveObject(const LiveObject&) = delete;
    LiveObject& operator=(const LiveObject&) = delete;

    // Kills the workers, reaping them.
    virtual void killForExit() = 0;
    // The Python object that holds this one, which keeps it alive.
    virtual pybind11::object self() = 0;
};

// Registers the handler with atexit.
void killLiveObjectsAtExit();

} // namespace worker::python
