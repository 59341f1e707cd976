/*
 * Gives Python read-only views of the library's records: how a worker ended, which confinement
 * layers hold it, and what a pool has done. Plain fields are bound directly, while enums become
 * strings or None and durations become seconds on the way out. bindResults registers the classes,
 * which must happen before one of these objects is converted, for instance when an ending is
 * attached to an exception. No constructors are bound, so a program receives these objects but
 * cannot make them.
 */
#include "results.h"

#include "seconds.h"

#include <worker/pool.h>

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <string>

namespace worker::python {
namespace {

namespace py = pybind11;
using parent::ConfinementInForce;
using parent::ExitResult;
using parent::LimitedBy;

// Returns string literals, so the pointer stays valid for both the property and the repr. Unknown
// leaves the switch and shares the last return; without a default label the compiler can warn when
// a new kind is not handled.
const char* kindName(ExitResult::Kind kind)
{
    switch (kind) {
    case ExitResult::Kind::Exited:
        return "exited";
    case ExitResult::Kind::Signaled:
        return "signaled";
    case ExitResult::Kind::Unknown:
        break;
    }
    return "unknown";
}

// An empty optional reaches Python as None, through the conversions of pybind11/stl.h.
std::optional<std::string> limitName(LimitedBy by)
{
    switch (by) {
    case LimitedBy::Cgroup:
        return "cgroup";
    case LimitedBy::ResourceLimit:
        return "resource limit";
    case LimitedBy::Nothing:
        break;
    }
    return std::nullopt;
}

// The meaning of value depends on kind, so the properties test the kind before giving it out.
// Equality is the library's operator==; since a class that defines __eq__ alone is unhashable in
// Python, __hash__ is added, made from kind and value. Endings that compare equal must therefore
// agree in both, or sets and dicts would go wrong.
void bindExitResult(py::module_& module)
{
    py::class_<ExitResult>(module, "ExitResult",
        "How a worker ended: with an exit status, or killed by a signal; or with a status\n"
        "nobody can learn (in a parent that ignores SIGCHLD).")
        .def_property_readonly(
            "kind", [](const ExitResult& result) { return kindName(result.kind); },
            "'exited', 'signaled' or 'unknown'.")
        .def_property_readonly(
            "status",
            [](const ExitResult& result) {
                // For a worker killed by signal 9 value is 9 too, which must not pass for an exit
                // status: status is None there, as it is for an unknown ending.
                return result.kind == ExitResult::Kind::Exited ? std::optional<int>(result.value) : std::nullopt;
            },
            "The exit status, or None.")
        .def_property_readonly("signal", &ExitResult::signal, "The signal that killed the worker, or None.")
        .def_property_readonly(
            "returncode",
            [](const ExitResult& result) -> std::optional<int> {
                // Exit status 3 gives 3 and signal 9 gives -9, so one number tells both apart. The
                // lambda spells out its return type because int and nullopt would not deduce to a
                // common one.
                switch (result.kind) {
                case ExitResult::Kind::Exited:
                    return result.value;
                case ExitResult::Kind::Signaled:
                    return -result.value;
                case ExitResult::Kind::Unknown:
                    break;
                }
                return std::nullopt;
            },
            "As subprocess gives it: the status, -N for signal N, None when unknown.")
        .def(
            "describe", [](const ExitResult& result) { return parent::describe(result); },
            "What the ending means, in the library's words.")
        .def("__str__", [](const ExitResult& result) { return parent::describe(result); })
        .def("__repr__",
            [](const ExitResult& result) {
                // Shows value as stored, without returncode's sign: signal 9 reads
                // ExitResult(signaled, 9).
                return std::string("ExitResult(") + kindName(result.kind) + ", " + std::to_string(result.value) + ")";
            })
        .def(py::self == py::self)
        .def("__hash__", [](const ExitResult& result) { return py::hash(py::make_tuple(int(result.kind), result.value)); });
}

// The two limits are properties, not plain fields, because LimitedBy is not registered with
// pybind11 and reading it directly would raise TypeError. The class has equality but no __hash__,
// so its objects can be compared but not used as dict keys or set members.
void bindConfinement(py::module_& module)
{
    py::class_<ConfinementInForce>(module, "ConfinementInForce",
        "The confinement layers that hold a started worker; str() lists them in words.")
        .def_readonly("new_session", &ConfinementInForce::newSession)
        .def_readonly("user_namespace", &ConfinementInForce::userNamespace)
        .def_readonly("no_capabilities", &ConfinementInForce::noCapabilities)
        .def_readonly("cgroup_version", &ConfinementInForce::cgroupVersion, "0 without the cgroup layer, 1 or 2.")
        .def_readonly("namespaces", &ConfinementInForce::namespaces)
        .def_readonly("single_exec", &ConfinementInForce::singleExec)
        .def_readonly("no_network", &ConfinementInForce::noNetwork)
        .def_readonly("box", &ConfinementInForce::box)
        .def_readonly("no_new_privileges", &ConfinementInForce::noNewPrivileges)
        .def_readonly("landlock_abi", &ConfinementInForce::landlockAbi, "0 without the Landlock layer.")
        .def_readonly("syscall_filter", &ConfinementInForce::syscallFilter)
        .def_readonly("cleared_environment", &ConfinementInForce::clearedEnvironment)
        .def_property_readonly(
            "memory_limit", [](const ConfinementInForce& layers) { return limitName(layers.memoryLimit); },
            "What holds the memory limit: 'cgroup', 'resource limit' or None.")
        .def_property_readonly(
            "tasks_limit", [](const ConfinementInForce& layers) { return limitName(layers.tasksLimit); },
            "What holds the tasks limit: 'cgroup', 'resource limit' or None.")
        .def("__str__", [](const ConfinementInForce& layers) { return parent::describe(layers); })
        .def("__repr__",
            [](const ConfinementInForce& layers) { return "ConfinementInForce(" + parent::describe(layers) + ")"; })
        .def(py::self == py::self);
}

// Pool::figures returns its figures by value, so a PoolFigures in Python is a snapshot: its
// numbers do not move as the pool works on, and a program calls figures() again for newer ones.
void bindFigures(py::module_& module)
{
    using parent::HostFigures;
    using parent::PoolFigures;
    py::class_<HostFigures>(module, "HostFigures", "One host's start-up failures.")
        .def_readonly("start_failures", &HostFigures::startFailures)
        .def_readonly("start_failures_in_a_row", &HostFigures::startFailuresInARow)
        .def_readonly("last_start_failure", &HostFigures::lastStartFailure);
    // Makes a getter for one duration field: given a pointer to the member, it returns a lambda
    // that keeps that pointer and reads the field from whichever object Python asks about. A
    // latency of 2500 microseconds thus reads as 0.0025. Only fields of type microseconds fit;
    // another type does not compile.
    const auto seconds = [](std::chrono::microseconds PoolFigures::*field) {
        return [field](const PoolFigures& figures) { return secondsOf(figures.*field); };
    };
    // A field added to the library's PoolFigures stays invisible to Python until it gets a line
    // here; durations go through the seconds helper, the others are bound as they are.
    py::class_<PoolFigures>(module, "PoolFigures", "What a pool has done so far.")
        .def_readonly("replied", &PoolFigures::replied)
        .def_readonly("worker_ended", &PoolFigures::workerEnded)
        .def_readonly("timed_out", &PoolFigures::timedOut)
        .def_readonly("not_started", &PoolFigures::notStarted)
        .def_readonly("cancelled", &PoolFigures::cancelled)
        .def_readonly("pool_failed", &PoolFigures::poolFailed)
        .def_readonly("restarts", &PoolFigures::restarts)
        .def_readonly("recycled", &PoolFigures::recycled)
        .def_readonly("stray_messages", &PoolFigures::strayMessages)
        .def_readonly("too_large", &PoolFigures::tooLarge)
        .def_readonly("unanswered", &PoolFigures::unanswered)
        .def_readonly("start_failures", &PoolFigures::startFailures)
        .def_readonly("start_failures_in_a_row", &PoolFigures::startFailuresInARow)
        .def_readonly("last_start_failure", &PoolFigures::lastStartFailure)
        .def_readonly("hosts", &PoolFigures::hosts)
        .def_readonly("queued", &PoolFigures::queued)
        .def_readonly("running", &PoolFigures::running)
        .def_property_readonly("latency_median", seconds(&PoolFigures::latencyMedian), "Seconds, as the rest.")
        .def_property_readonly("latency_90", seconds(&PoolFigures::latency90))
        .def_property_readonly("latency_99", seconds(&PoolFigures::latency99))
        .def_property_readonly("latency_max", seconds(&PoolFigures::latencyMax));
}

} // namespace

// To be called once per module import, as pybind11 refuses to register the same C++ type a second
// time.
void bindResults(py::module_& module)
{
    bindExitResult(module);
    bindConfinement(module);
    bindFigures(module);
}

} // namespace worker::python
