/*
 * Turns the keyword arguments of a Python call into the options a worker process is started with.
 * workerOptions pops the keywords it knows from the caller's dictionary and passes their values
 * through small converters for layers, paths, streams, environment and output handler.
 * refuseLeftovers then rejects whatever is still there, so it has to come after every function
 * that takes keywords. bindRemote registers the Remote class, whose launcher and far-end settings
 * workerOptions copies into the options.
 */
#include "process_keywords.h"

#include "held_object.h"
#include "seconds.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace worker::python {
namespace {

using parent::Confinement;
using parent::StreamTarget;

// The layers `confine` may name, as Confinement holds them.
struct Layer {
    const char* name;
    // A pointer to member, so that one constant table can set a flag in whichever Confinement is
    // being built.
    bool Confinement::*field;
};

// The one list of accepted names: confinementFrom looks them up here and layerNames quotes them in
// its error, so a layer added to Confinement can be named from Python only once it has a line
// here.
constexpr Layer layers[] = {
    {"new_session", &Confinement::newSession},
    {"no_capabilities", &Confinement::noCapabilities},
    {"cgroup", &Confinement::cgroup},
    {"namespaces", &Confinement::namespaces},
    {"no_network", &Confinement::noNetwork},
    {"box", &Confinement::box},
    {"no_new_privileges", &Confinement::noNewPrivileges},
    {"file_system", &Confinement::fileSystem},
    {"syscall_filter", &Confinement::syscallFilter},
    {"clear_environment", &Confinement::clearEnvironment},
};

std::string layerNames()
{
    std::string names;
    for (const Layer& layer : layers) {
        names += (names.empty() ? "" : ", ") + std::string(layer.name);
    }
    return names;
}

// True: every layer; otherwise the layers named.
Confinement confinementFrom(const py::object& confine)
{
    // Tested before the loop, since a bool cannot be iterated. False gives a default Confinement,
    // as an empty collection does.
    if (py::isinstance<py::bool_>(confine)) {
        return confine.cast<bool>() ? Confinement::full() : Confinement{};
    }
    // A string is iterable too, so "box" would otherwise be read as the names 'b', 'o' and 'x'.
    if (py::isinstance<py::str>(confine)) {
        throw py::type_error("confine takes True or a collection of layer names, not one string");
    }
    Confinement confinement;
    for (const py::handle item : confine) {
        const std::string name = py::str(item);
        const auto* layer = std::find_if(
            std::begin(layers), std::end(layers), [&name](const Layer& known) { return name == known.name; });
        if (layer == std::end(layers)) {
            throw std::invalid_argument("no confinement layer is called '" + name + "'; the layers are " + layerNames());
        }
        confinement.*(layer->field) = true;
    }
    return confinement;
}

std::string pathFrom(const py::handle& path)
{
    // os.fspath accepts str, bytes and path objects such as pathlib.Path, and raises TypeError for
    // anything else, None included.
    return py::module_::import("os").attr("fspath")(path).cast<std::string>();
}

std::vector<std::string> pathsFrom(const py::object& paths)
{
    std::vector<std::string> all;
    for (const py::handle path : paths) {
        all.push_back(pathFrom(path));
    }
    return all;
}

// As subprocess takes a stream: None inherits, DEVNULL, PIPE (captured,
// line by line, for on_output), a descriptor, a file object, or a path.
StreamTarget streamFrom(const py::object& stream, const char* name)
{
    const py::module_ subprocess = py::module_::import("subprocess");
    if (stream.is_none()) {
        return StreamTarget::inherit();
    }
    // DEVNULL and PIPE are themselves negative integers in subprocess, so they have to be
    // recognised before the descriptor branch, which refuses numbers below 0. subprocess.STDOUT is
    // negative too and ends in that refusal.
    if (stream.equal(subprocess.attr("DEVNULL"))) {
        return StreamTarget::null();
    }
    if (stream.equal(subprocess.attr("PIPE"))) {
        return StreamTarget::capture();
    }
    if (py::isinstance<py::int_>(stream)) {
        const int descriptor = stream.cast<int>();
        if (descriptor < 0) {
            throw std::invalid_argument(std::string(name) + " takes a descriptor, subprocess.PIPE or subprocess.DEVNULL");
        }
        return StreamTarget::duplicateOf(descriptor);
    }
    if (py::hasattr(stream, "fileno")) {
        return StreamTarget::duplicateOf(stream.attr("fileno")().cast<int>());
    }
    return StreamTarget::file(pathFrom(stream));
}

// on_output(stream, line): "stdout" or "stderr", and the line as bytes,
// called with the GIL on the library's thread. What it raises is reported
// as unraisable, since the library's thread cannot take it.
parent::ScriptOutputHandler outputHandlerFrom(py::object callable)
{
    // Copies of the handler share this one holder, so copying it does not touch the callable's
    // reference count, which would need the GIL.
    auto held = std::make_shared<HeldObject>(std::move(callable));
    return [held](parent::ScriptStream stream, std::string_view line) {
        // Taken outside the try block, so that a caught error is still handled and destroyed with
        // the GIL held.
        const py::gil_scoped_acquire gil;
        try {
            held->get()(stream == parent::ScriptStream::Output ? "stdout" : "stderr", py::bytes(line.data(), line.size()));
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable(held->get());
        }
    };
}

std::vector<std::string> environmentFrom(const py::object& env)
{
    std::vector<std::string> environment;
    for (const auto& [name, value] : env.attr("items")().cast<std::vector<std::pair<std::string, std::string>>>()) {
        // {'A': '1'} becomes "A=1".
        environment.push_back(name + "=" + value);
    }
    return environment;
}

std::string installed(const char* name)
{
    return py::module_::import("worker._locations").attr(name).cast<std::string>();
}

} // namespace

void bindRemote(py::module_& module)
{
    py::class_<Remote>(module, "Remote",
        "A worker on another host: `launcher` runs a command there with its standard\n"
        "streams carried back (['/usr/bin/ssh', '-o', 'BatchMode=yes', 'build7']), and\n"
        "runs `worker_run --far-end --grace=MS script` (the remote host's worker-run and\n"
        "script), which ends the worker `grace` seconds after its connection ends.\n"
        "For a pool, `hosts` gives the launchers and the launcher here stays empty.")
        .def(py::init([](std::vector<std::string> launcher, std::string workerRun, double grace) {
            // The grace is kept in whole milliseconds, rounded up: 5.0 becomes 5000, and 0.0015
            // becomes 2, which the grace property gives back as 0.002.
            return Remote{std::move(launcher), {std::move(workerRun), durationFrom(grace, "grace")}};
        }),
            py::arg("launcher") = std::vector<std::string>{}, py::kw_only(), py::arg("worker_run") = "worker-run",
            py::arg("grace") = 5.0)
        .def_readonly("launcher", &Remote::launcher)
        .def_property_readonly("worker_run", [](const Remote& remote) { return remote.worker.workerRun; })
        .def_property_readonly("grace", [](const Remote& remote) { return remote.worker.grace.count() / 1000.0; });
}

parent::WorkerOptions workerOptions(const std::string& script, py::dict& keywords)
{
    parent::WorkerOptions options;
    options.script = script;
    options.workerBinary = takeKeyword<std::string>(keywords, "worker_binary").value_or(installed("worker_binary"));
    options.reaperBinary = installed("reaper_binary");
    parent::ProcessControls& controls = options.controls;
    if (const auto confine = takeKeyword<py::object>(keywords, "confine")) {
        // Assigns the whole structure, so it has to precede best_effort, allow_read and
        // allow_write, which fill in fields of the same object.
        controls.confinement = confinementFrom(*confine);
    }
    controls.confinement.bestEffort = takeKeyword<bool>(keywords, "best_effort").value_or(false);
    if (const auto paths = takeKeyword<py::object>(keywords, "allow_read")) {
        controls.confinement.allowRead = pathsFrom(*paths);
    }
    if (const auto paths = takeKeyword<py::object>(keywords, "allow_write")) {
        controls.confinement.allowWrite = pathsFrom(*paths);
    }
    // A negative number or a float fails the conversion in takeKeyword and raises TypeError, for
    // example "memory_limit: float is not what it takes".
    controls.limits.memory = takeKeyword<std::uint64_t>(keywords, "memory_limit");
    controls.limits.cpuSeconds = takeKeyword<std::uint64_t>(keywords, "cpu_limit");
    controls.limits.tasks = takeKeyword<std::uint64_t>(keywords, "tasks_limit");
    if (const auto env = takeKeyword<py::object>(keywords, "env")) {
        controls.environment = environmentFrom(*env);
    }
    if (const auto cwd = takeKeyword<py::object>(keywords, "cwd")) {
        controls.workingDirectory = pathFrom(*cwd);
    }
    // Left out and None mean the same here: takeKeyword gives nothing for both, and the none() put
    // in its place makes the stream inherited.
    controls.standardOutput = streamFrom(takeKeyword<py::object>(keywords, "stdout").value_or(py::none()), "stdout");
    controls.standardError = streamFrom(takeKeyword<py::object>(keywords, "stderr").value_or(py::none()), "stderr");
    if (const auto onOutput = takeKeyword<py::object>(keywords, "on_output")) {
        controls.onScriptOutput = outputHandlerFrom(*onOutput);
    }
    controls.dieWithParent = takeKeyword<bool>(keywords, "die_with_parent").value_or(false);
    options.maxMessage = takeKeyword<std::uint64_t>(keywords, "max_message");
    options.nonBlockingInbound = takeKeyword<bool>(keywords, "nonblocking_read").value_or(false);
    options.nonBlockingOutbound = takeKeyword<bool>(keywords, "nonblocking_write").value_or(false);
    // The Remote class must have been registered by bindRemote, or this conversion fails.
    if (const auto remote = takeKeyword<Remote>(keywords, "remote")) {
        options.prefix = remote->launcher;
        options.remote = remote->worker;
    }
    return options;
}

void refuseLeftovers(const py::dict& keywords, const char* function)
{
    // The loop body always throws, so it runs at most once: an empty dictionary passes, and a
    // leftover colour=1 with the function "Worker" gives "Worker() got an unexpected keyword
    // argument 'colour'".
    for (const auto& [name, value] : keywords) {
        throw py::type_error(
            std::string(function) + "() got an unexpected keyword argument '" + py::str(name).cast<std::string>() + "'");
    }
}

} // namespace worker::python
