/*
 * Puts one worker process behind a Python class that several threads may use at once. Message
 * calls arrive through the vectorcall bodies send, receive and call, the rest through pybind11,
 * and both end in the same Worker object. Each operation with a time-out makes one Deadline and
 * spends it on everything it waits for: the lock, the pipe and, where needed, the worker's ending.
 * Waits release the GIL in slices, while Python objects are touched only with it held. The first
 * ending seen is stored and answers every later wait, poll and kill.
 */
#include "worker_class.h"

#include "errors.h"
#include "live_objects.h"
#include "process_keywords.h"
#include "seconds.h"
#include "slices.h"
#include "vector_methods.h"

#include <worker/call_result.h>
#include <worker/parent.h>

#include <pybind11/stl.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

namespace worker::python {
namespace {

namespace py = pybind11;
using parent::Deadline;
using parent::ExitResult;
using parent::Timeout;
using parent::WorkerProcess;
using std::chrono::milliseconds;

constexpr const char* sendTimedOut = "timed out sending to the worker";
constexpr const char* endTimedOut = "timed out waiting for the worker to end";

// The bytes of a Python bytes object, which stay where they are while the
// object lives, also without the GIL.
std::string_view viewOf(const py::bytes& bytes)
{
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size as well lets the message contain zero bytes, which CPython refuses when
    // no size is requested.
    PyBytes_AsStringAndSize(bytes.ptr(), &data, &size);
    return {data, static_cast<std::size_t>(size)};
}

// The library's WorkerProcess for Python threads: one may send while
// another receives, and wait and kill may come from any thread, also while
// those wait. Sending, receiving and reaping each have a lock of their own;
// the library lets a kill or a wait run while its pipes are in use.
class Worker : public LiveObject {
public:
    Worker(const std::string& script, py::kwargs keywords)
    {
        py::dict options = keywords;
        const parent::WorkerOptions workerOptions = python::workerOptions(script, options);
        refuseLeftovers(options, "Worker");
        // The options are read from Python objects, so the GIL goes only after that. If the start
        // throws, this guard takes the GIL back before the exception reaches pybind11.
        const py::gil_scoped_release release;
        process_ = std::make_unique<WorkerProcess>(workerOptions);
    }

    ~Worker() override
    {
        // Its capture thread may be waiting for the GIL to hand a line over.
        const py::gil_scoped_release release;
        // Left to the member's own destructor, the process would be destroyed after the guard's
        // scope, with the GIL held again.
        process_.reset();
    }

    void send(const py::bytes& message, std::optional<double> timeout)
    {
        // The deadline covers the lock and the write together: with a time-out of 2 seconds and
        // another sender holding the lock for 1.5, half a second is left for the pipe.
        const Deadline deadline(timeoutFrom(timeout, "timeout"));
        const auto lock = lockInSlices(sending_, deadline);
        if (!lock || !sendLocked(viewOf(message), deadline)) {
            raise(python::timedOut(sendTimedOut));
        }
    }

    std::optional<py::bytes> receive(std::optional<double> timeout)
    {
        const Deadline deadline(timeoutFrom(timeout, "timeout"));
        const auto lock = lockInSlices(receiving_, deadline);
        if (!lock) {
            // A lock not obtained in time looks to the caller like a message that did not come:
            // both give None.
            return std::nullopt;
        }
        return receiveLocked(deadline);
    }

    // Send, then receive, as one: a reply that does not come in time would
    // be taken for the next request's, so then the worker is killed, as the
    // library's Caller does; so it is when Ctrl-C stops the wait.
    py::bytes call(const py::bytes& request, std::optional<double> timeout)
    {
        const Deadline deadline(timeoutFrom(timeout, "timeout"));
        // Locks are taken in the order sending_, receiving_, reaping_, the last by kill() or
        // endingWithin() further down. Keep that order in new code, or two threads can wait for
        // each other.
        const auto sending = lockInSlices(sending_, deadline);
        // Without the first lock the second is not tried, and the empty lock in its place lets one
        // test cover both failures.
        const auto receiving = sending ? lockInSlices(receiving_, deadline) : std::unique_lock<std::timed_mutex>();
        if (!receiving) {
            // Nothing has been sent at this point, so no late reply can come and the worker is
            // left running.
            raise(python::timedOut("timed out waiting for another call on this worker"));
        }
        std::optional<py::bytes> reply;
        try {
            if (sendLocked(viewOf(request), deadline)) {
                reply = receiveLocked(deadline);
            }
        } catch (const std::system_error& error) {
            // A broken pipe while sending means that the worker no longer reads, so it is reported
            // as the worker's end, with its ending if that arrives in the time left. Other system
            // errors pass through unchanged.
            if (error.code().value() != EPIPE) {
                throw;
            }
            raise(python::workerEnded(endingWithin(deadline)));
        } catch (const py::error_already_set& error) {
            if (error.matches(PyExc_KeyboardInterrupt)) {
                kill();
            }
            throw;
        }
        // The reply is missing whether the request did not go out in time or the answer did not
        // come. Both pipe locks are still held during the kill, so no other thread can pick up the
        // late reply.
        if (!reply) {
            kill();
            raise(failureOf(parent::CallResult::timedOut()));
        }
        return *reply;
    }

    void closeInput()
    {
        // Waits without a deadline for a send in progress on another thread, so the input is not
        // closed in the middle of its write. Ctrl-C still ends this wait.
        const auto lock = lockInSlices(sending_, Deadline(parent::forever));
        process().closeInput();
    }

    ExitResult wait(std::optional<double> timeout)
    {
        const Deadline deadline(timeoutFrom(timeout, "timeout"));
        if (auto ending = endingWithin(deadline)) {
            return *ending;
        }
        raise(python::timedOut(endTimedOut));
    }

    // A zero deadline still gives one look at the process, since inSlices runs its step before it
    // tests the deadline.
    std::optional<ExitResult> poll() { return endingWithin(Deadline(milliseconds(0))); }

    ExitResult kill()
    {
        const auto lock = lockInSlices(reaping_, Deadline(parent::forever));
        // Once an ending is stored the process is not touched again, so a second kill, or one
        // after wait, returns the same result.
        if (!ending_) {
            const py::gil_scoped_release release;
            ending_ = process().kill();
        }
        return *ending_;
    }

    void killForExit() override { kill(); }
    // Gives up the pointer without running the destructor, so the WorkerProcess is neither ended
    // nor freed here. From then on process() finds null and refuses.
    void abandon() noexcept override { static_cast<void>(process_.release()); }
    // The reference policy keeps Python from taking ownership: pybind11 hands back the Python
    // object already registered for this address.
    py::object self() override { return py::cast(this, py::return_value_policy::reference); }

    pid_t pid() const { return process().pid(); }
    parent::ConfinementInForce confinement() const { return process().confinement(); }

private:
    WorkerProcess& process() const
    {
        // The constructor fills process_ or throws, so in a live object only abandon() leaves it
        // null.
        if (!process_) {
            refuseInForkedChild();
        }
        return *process_;
    }

    // False when the deadline passed first; the unwritten rest of the frame
    // then goes out before anything sent later. What the pipe takes at once
    // goes with the GIL held, since that write never waits.
    bool sendLocked(std::string_view message, const Deadline& deadline)
    {
        try {
            // A zero wait lets a message that fits into the pipe go out without the cost of
            // releasing and retaking the GIL.
            process().send(message, milliseconds(0));
            return true;
        } catch (const Timeout&) {
        }
        return inSlices(deadline, [this](milliseconds wait) {
            try {
                // The library already holds the rest of the frame, so empty bytes add nothing and
                // only push that rest on. Passing the message again would send it twice.
                process().sendBytes({}, wait);
                return true;
            } catch (const Timeout&) {
                return false;
            }
        });
    }

    // Nothing when the deadline passed first; WorkerEnded once the worker's
    // messages have ended.
    std::optional<py::bytes> receiveLocked(const Deadline& deadline)
    {
        // The step runs without the GIL and so fills a C++ string; the Python bytes are made after
        // inSlices has returned with the GIL held.
        std::optional<std::string> message;
        bool ended = false;
        const bool done = inSlices(deadline, [&](milliseconds wait) {
            try {
                message = process().receive(wait);
                // No value means the end of the messages. An empty message is still a value, so it
                // is not mistaken for the end.
                ended = !message;
                return true;
            } catch (const Timeout&) {
                return false;
            }
        });
        if (!done) {
            return std::nullopt;
        }
        if (ended) {
            // The messages can end before the process does, so what is left of the deadline goes
            // to waiting for its ending, which may still be absent from the error.
            raise(python::workerEnded(endingWithin(deadline)));
        }
        return py::bytes(*message);
    }

    std::optional<ExitResult> endingWithin(const Deadline& deadline)
    {
        const auto lock = lockInSlices(reaping_, deadline);
        if (!lock) {
            return std::nullopt;
        }
        // Another thread may have stored the ending while this one waited for the lock.
        if (!ending_) {
            inSlices(deadline, [this](milliseconds wait) {
                ending_ = process().wait(wait);
                return ending_.has_value();
            });
        }
        // The copy for the caller is made before the lock is released, so it cannot meet a write
        // by another thread.
        return ending_;
    }

    std::unique_ptr<WorkerProcess> process_;
    // Timed, so that lockInSlices can wait for them in slices with the GIL released. A holder that
    // needs the GIL back can therefore get it while others wait for its lock.
    std::timed_mutex sending_;
    std::timed_mutex receiving_;
    std::timed_mutex reaping_;
    // Guarded by reaping_ and set at most once, by whichever of kill() and endingWithin() sees the
    // ending first.
    std::optional<ExitResult> ending_;
};

py::object send(Worker& worker, const Arguments& arguments)
{
    arguments.check("send", {"message", "timeout"});
    // The temporary bytes object holds its own reference until worker.send returns, which keeps
    // the viewed memory alive while the GIL is released.
    worker.send(bytesArgument(arguments.get(0, "message"), "send", "message"),
        timeoutArgument(arguments.get(1, "timeout")));
    return py::none();
}

py::object receive(Worker& worker, const Arguments& arguments)
{
    arguments.check("receive", {"timeout"});
    const auto message = worker.receive(timeoutArgument(arguments.get(0, "timeout")));
    // Only a missing message becomes None; an empty one is returned as b"".
    return message ? py::object(*message) : py::none();
}

py::object call(Worker& worker, const Arguments& arguments)
{
    arguments.check("call", {"request", "timeout"});
    return worker.call(bytesArgument(arguments.get(0, "request"), "call", "request"),
        timeoutArgument(arguments.get(1, "timeout")));
}

// The text before each "--" is the signature that inspect and help show.
PyMethodDef messageMethods[] = {
    vectorMethodDefinition<Worker, send>("send",
        "send($self, message, timeout=None)\n--\n\n"
        "Sends one message (bytes) as one frame. Raises TimedOut when the time-out (seconds)\n"
        "passes first; the rest of the frame then goes out before anything sent later.\n"
        "BrokenPipeError when the worker has gone."),
    vectorMethodDefinition<Worker, receive>("receive",
        "receive($self, timeout=None)\n--\n\n"
        "The next message as bytes; None when the time-out (seconds) passes first (a message\n"
        "that has partly arrived is kept for the next call). Raises WorkerEnded, with the\n"
        "ending when it comes within the time-out, once the worker's messages have ended."),
    vectorMethodDefinition<Worker, call>("call",
        "call($self, request, timeout=None)\n--\n\n"
        "Sends the request and returns the next message. When the time-out passes first\n"
        "(or Ctrl-C stops it) the worker is killed, since its late reply would be taken for\n"
        "the next request's, and TimedOut is raised. Raises WorkerEnded when it ended first."),
};

} // namespace

void bindWorker(py::module_& module)
{
    const auto timeout = py::arg("timeout") = py::none();
    const auto type = py::class_<Worker>(module, "Worker",
        R"(A worker running `script`, speaking whole messages over two pipes.

Worker(script, *, confine=None, best_effort=False, memory_limit=None,
       cpu_limit=None, tasks_limit=None, allow_read=(), allow_write=(),
       env=None, cwd=None, stdout=None, stderr=None, on_output=None,
       max_message=None, nonblocking_read=False, nonblocking_write=False,
       die_with_parent=False, remote=None, worker_binary=None)

confine: True for every confinement layer, or a collection of layer names
  ('new_session', 'no_capabilities', 'cgroup', 'namespaces', 'no_network',
  'box', 'no_new_privileges', 'file_system', 'syscall_filter',
  'clear_environment'); best_effort starts with those the kernel offers.
memory_limit: bytes; cpu_limit: CPU seconds; tasks_limit: processes and
  threads. allow_read, allow_write: paths the box and Landlock let through.
env: a mapping, exactly the environment (none when empty); cwd: its
  working directory. stdout, stderr: None (inherited), subprocess.DEVNULL,
  subprocess.PIPE (each line goes to on_output(stream, line), stream being
  'stdout' or 'stderr' and line bytes without its newline, on a thread of
  the library's), a descriptor, a file object or a path (appended to).
max_message: the longest message taken from the worker, in bytes (64 MiB
  under any confinement layer, else unlimited); a longer one kills the
  worker unread and raises MessageTooLarge.
remote: a worker.Remote, to run it on another host.

Raises OSError when it cannot start, ConfinementError when a layer cannot be
applied, ValueError for options that do not go together. As a context
manager it kills and reaps the worker when the block ends.)")
        .def(py::init<const std::string&, py::kwargs>(), py::arg("script"))
        .def("close_input", &Worker::closeInput,
            "Closes the worker's input: its receiveMessage returns nil. What is queued is dropped.")
        .def("wait", &Worker::wait, timeout,
            "Waits for the worker to end and returns its ExitResult; raises TimedOut when the\n"
            "time-out (seconds) passes first.")
        .def("poll", &Worker::poll, "The ExitResult once the worker has ended, None before; never waits.")
        .def("kill", &Worker::kill, "Kills the worker with SIGKILL if it still runs, reaps it, returns its ExitResult.")
        .def_property_readonly("pid", &Worker::pid,
            "The worker's process id (its reaper's, under the namespaces layer).")
        .def_property_readonly("confinement", &Worker::confinement, "The ConfinementInForce holding the worker.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Worker& worker, const py::args&) {
            worker.kill();
            // False lets an exception raised inside the with block go on to the caller.
            return false;
        });
    // By reference, because the descriptor keeps the address of its entry: a loop copy would be
    // gone after each turn.
    for (PyMethodDef& method : messageMethods) {
        addVectorMethod(type, method);
    }
}

} // namespace worker::python
