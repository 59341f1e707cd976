#pragma once

// The keywords that Worker and Pool share, which say how a worker's process
// is started, as the library's WorkerOptions.

#include <worker/parent.h>

#include <pybind11/pybind11.h>

#include <string>

namespace worker::python {

namespace py = pybind11;

// Where a worker runs: through `launcher` on another host, whose
// worker-run (`workerRun`) ends it `grace` after its connection ends.
struct Remote {
    std::vector<std::string> launcher;
    parent::RemoteWorker worker;
};

void bindRemote(py::module_& module);

// A worker's options from `keywords`, taking out those it knows (confine,
// best_effort, memory_limit, cpu_limit, tasks_limit, allow_read,
// allow_write, env, cwd, stdout, stderr, on_output, nonblocking_read,
// nonblocking_write, die_with_parent, remote, worker_binary) and leaving the
// rest. With the GIL.
parent::WorkerOptions workerOptions(const std::string& script, py::dict& keywords);

// Raises TypeError for the first keyword left, as Python does for a
// keyword a function does not take.
void refuseLeftovers(const py::dict& keywords, const char* function);

// Takes `name` out of `keywords`: nothing when it is not there or None.
template <class T>
std::optional<T> takeKeyword(py::dict& keywords, const char* name)
{
    if (!keywords.contains(name)) {
        return std::nullopt;
    }
    const py::object value = keywords.attr("pop")(name);
    if (value.is_none()) {
        return std::nullopt;
    }
    try {
        return value.cast<T>();
    } catch (const py::cast_error&) {
        throw py::type_error(std::string(name) + ": " + py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>()
            + " is not what it takes");
    }
}

} // namespace worker::python
