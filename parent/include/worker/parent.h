#pragma once

// The parent's side of the worker: starting it on a script, exchanging
// messages in its frame format, and learning how it ended.
//
// Link with the worker-parent library (CMake: find_package(worker), target
// worker::parent). Errors are exceptions: std::system_error for a failed
// system call, Timeout for a wait that ran out, std::runtime_error for a
// stream that breaks the frame format.

#include "exit_status.h"
#include "process_controls.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace worker::parent {

// How a worker ended: with an exit status, or killed by a signal.
struct ExitResult {
    enum class Kind { Exited, Signaled };
    Kind kind;
    int value; // the exit status, or the signal's number

    static ExitResult exited(int status) { return {Kind::Exited, status}; }
    static ExitResult signaled(int signal) { return {Kind::Signaled, signal}; }
    bool operator==(const ExitResult&) const = default;

    // The worker's own status; nothing after a signal or a status the
    // worker does not give (a script can call os.exit).
    std::optional<ExitStatus> status() const;
    // The signal that killed the worker, if one did.
    std::optional<int> signal() const;
};

// What the result means, as a phrase: "the script failed to load (status 2)",
// "the worker was killed by signal 9 (Killed)", "the worker was killed by its
// CPU time limit (SIGXCPU)".
std::string describe(const ExitResult& result);

// Thrown by a waiting call whose time-out passed first.
class Timeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A time-out that never passes.
inline constexpr std::chrono::milliseconds forever = std::chrono::milliseconds::max();

// The frame on both pipes: the body's length as 4 bytes in host byte order,
// then the body. Frames follow each other with nothing in between.
inline constexpr std::size_t frameHeaderSize = 4;

// Throws std::length_error for a body longer than 4294967295 bytes.
std::string encodeFrame(std::string_view body);

// Cuts a byte stream into frame bodies, however the stream was split.
class FrameDecoder {
public:
    void append(std::string_view bytes);
    // The next whole frame's body; nothing until all of it has been appended.
    std::optional<std::string> next();
    // No byte of an unfinished frame is held.
    bool empty() const noexcept { return start_ == bytes_.size(); }

private:
    std::string bytes_;
    std::size_t start_ = 0; // where the first frame not yet taken begins
};

// The worker as installed with this library.
std::string installedWorker();

struct WorkerOptions {
    std::string workerBinary = installedWorker();
    std::string script;
    // Passed after the script path; the worker ignores them.
    std::vector<std::string> extraArguments;
    // O_NONBLOCK on the worker's own ends, its readFd and its writeFd. The
    // parent's ends are always non-blocking.
    bool nonBlockingInbound = false;
    bool nonBlockingOutbound = false;
    // Start the worker with SIGPIPE ignored, so that sending after the parent
    // has closed its reading end raises "Broken pipe" in the script instead
    // of killing the worker.
    bool ignoreSigpipe = false;
    // Capacity in bytes of the pipe the worker writes to (F_SETPIPE_SZ); 0
    // keeps the system's default.
    int outboundPipeSize = 0;
    // Environment, working directory, standard streams, resource limits and
    // confinement of the worker's process.
    ProcessControls controls;
};

// A running worker and the parent's ends of its two pipes.
//
// Only the two pipe ends and the standard streams reach the worker. Sending
// never raises SIGPIPE: each write blocks SIGPIPE in the calling thread and
// takes back a SIGPIPE it caused, so a worker that has gone gives
// std::system_error with EPIPE; the process's signal dispositions are left
// alone. The sending calls (send, sendBytes, post, flush) and the receiving
// calls (receive, tryReceive) may run on two threads at once; nothing else
// may.
class WorkerProcess {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{10000};

    // Starts the worker; throws std::system_error when it cannot start.
    explicit WorkerProcess(const WorkerOptions& options);
    // A moved-from worker may only be assigned to or destroyed.
    WorkerProcess(WorkerProcess&&) noexcept;
    WorkerProcess& operator=(WorkerProcess&&) noexcept;
    // Kills the worker with SIGKILL if it still runs, and reaps it, so no
    // path (an exception included) leaves a zombie or a stray child behind.
    ~WorkerProcess();

    // Sends one message. When the time-out passes first, the unwritten rest
    // of its frame stays queued and goes out before anything sent later, so
    // the worker never sees a torn frame.
    void send(std::string_view message, std::chrono::milliseconds timeout = defaultTimeout);
    // The next message; nothing once the worker's output has ended. A
    // message that has only partly arrived when the time-out passes is kept
    // for the next call. A stream that ends inside a frame throws
    // std::runtime_error.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = defaultTimeout);
    // Bytes as they are, queued like a frame: for a parent that writes
    // frames itself, or tears them on purpose.
    void sendBytes(std::string_view bytes, std::chrono::milliseconds timeout = defaultTimeout);

    // Tells the script that its input has ended: receiveMessage returns nil.
    // What is still queued is dropped.
    void closeInput();
    // Stops reading: what has not been received is dropped, receive returns
    // nothing, and the worker's next sendMessage raises "Broken pipe" or the
    // worker dies of SIGPIPE (see ignoreSigpipe).
    void closeOutput();

    // The worker's end, once it has come within the time-out; nothing
    // otherwise.
    std::optional<ExitResult> wait(std::chrono::milliseconds timeout = defaultTimeout);
    // Kills the worker with SIGKILL if it still runs, and reaps it.
    ExitResult kill();
    pid_t pid() const noexcept;
    // The confinement layers that hold the worker.
    ConfinementInForce confinement() const noexcept;

    // For a parent with a poll loop of its own; these never wait. Poll
    // toWorkerFd() for POLLOUT while flush() returns false, and
    // fromWorkerFd() for POLLIN.
    void post(std::string_view message); // queues the message's frame
    bool flush();                        // writes what the pipe takes now; true once nothing is queued
    std::optional<std::string> tryReceive(); // a message that has wholly arrived
    bool outputEnded() const noexcept;       // the worker's output ended and every message was taken
    int toWorkerFd() const noexcept;
    int fromWorkerFd() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace worker::parent
