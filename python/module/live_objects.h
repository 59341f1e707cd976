#pragma once

// Workers and pools still alive when the interpreter exits, or when the
// process forks. Their threads take the GIL to hand output and results
// over, which they cannot once the interpreter is finalizing, so an atexit
// handler kills every worker and shuts every pool down first: no worker
// outlives a Python program that forgot one. A child forked from the
// program has copies of them that are not its own: it lets go of them
// untouched, so that nothing in the child kills, reaps or waits for the
// parent's workers and threads.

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
    // In a forked child: drops the library's objects without destroying
    // them; every later call raises.
    virtual void abandon() noexcept = 0;
};

// Registers the handlers with atexit and os.register_at_fork.
void watchLiveObjects();

// What a call on an abandoned object raises.
[[noreturn]] void refuseInForkedChild();

} // namespace worker::python
