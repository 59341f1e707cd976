#pragma once

// The parent's side of the worker: starting it on a script, exchanging
// messages in its frame format, and learning how it ended.
//
// Link with the worker-parent library (CMake: find_package(worker), target
// worker::parent). Errors are exceptions: std::system_error for a failed
// system call, Timeout for a wait that ran out, MessageTooLarge for a
// message past the parent's limit, std::runtime_error for a stream that
// breaks the frame format.

// What WorkerProcess and its options name comes along; requests and pools
// are in <worker/caller.h> and <worker/pool.h>, which include this one.
#include <worker/exit_result.h>
#include <worker/exit_status.h>
#include <worker/message_too_large.h>
#include <worker/process_controls.h>
#include <worker/remote_worker.h>
#include <worker/timeout.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Where the worker, its reaper and the script runner were installed beside
// this library.
// CMake's find_package(worker) defines them for the targets that link
// worker::parent, from where the package itself was found; a build without
// CMake defines them itself (-DWORKER_INSTALLED_BINARY='"/usr/local/bin/worker"'
// -DWORKER_INSTALLED_REAPER='"/usr/local/libexec/worker-reaper"'
// -DWORKER_INSTALLED_SCRIPT_RUNNER='"/usr/local/libexec/worker-script-runner.lua"'). A library
// cannot tell where it was installed, and a wrong default would fail only
// when a worker starts.
#ifndef WORKER_INSTALLED_BINARY
#error "WORKER_INSTALLED_BINARY must name the installed worker (find_package(worker) defines it)"
#endif
#ifndef WORKER_INSTALLED_REAPER
#error "WORKER_INSTALLED_REAPER must name the installed worker-reaper (find_package(worker) defines it)"
#endif
#ifndef WORKER_INSTALLED_SCRIPT_RUNNER
#error "WORKER_INSTALLED_SCRIPT_RUNNER must name the installed script runner (find_package(worker) defines it)"
#endif

namespace worker::parent {

// The worker as installed with this library.
inline std::string installedWorker()
{
    return WORKER_INSTALLED_BINARY;
}

// The worker's reaper as installed with this library.
inline std::string installedReaper()
{
    return WORKER_INSTALLED_REAPER;
}

// The chunk that runs a script so that its errors are seen
// (WorkerOptions::reportScriptErrors), as installed with this library.
inline std::string installedScriptRunner()
{
    return WORKER_INSTALLED_SCRIPT_RUNNER;
}

// The longest message a parent takes from a confined worker unless told
// otherwise: 64 MiB.
inline constexpr std::uint64_t confinedMaxMessage = 64 << 20;

struct WorkerOptions {
    std::string workerBinary = installedWorker();
    // Under the namespaces layer (Confinement::namespaces), pid 1 of the
    // worker's PID namespace: it passes signals on to the worker and hands
    // its exact ending to the library.
    std::string reaperBinary = installedReaper();
    // A command the worker runs under, which execs the rest of the command
    // line: `env NAME=VALUE`, `sh -c '...; exec "$@"' sh`, a wrapper of one's
    // own. Its first word is a path (PATH is not searched). Empty: the
    // worker is exec'd itself. For a remote worker, the launcher.
    std::vector<std::string> prefix;
    // A path on the host where the worker runs.
    std::string script;
    // Set for a worker on another machine (see RemoteWorker): the prefix runs
    // the remote host's worker-run there, with the pipes as the prefix's
    // standard input and output. workerBinary is not used then; the modes
    // of the worker's ends become worker-run's options there;
    // outboundPipeSize sizes the pipe from the launcher, and the controls
    // apply to the launcher's process (its standard error carries the
    // launcher's messages and the remote script's standard error).
    std::optional<RemoteWorker> remote;
    // Passed after the script path; the worker ignores them. Not for a
    // remote worker.
    std::vector<std::string> extraArguments;
    // O_NONBLOCK on the worker's own ends, its readFd and its writeFd. The
    // parent's ends are always non-blocking.
    bool nonBlockingInbound = false;
    bool nonBlockingOutbound = false;
    // Start the worker with SIGPIPE ignored, so that sending after the parent
    // has closed its reading end raises "Broken pipe" in the script instead
    // of killing the worker. Not for a remote worker.
    bool ignoreSigpipe = false;
    // Capacity in bytes of the pipe the worker writes to (F_SETPIPE_SZ); 0
    // keeps the system's default.
    int outboundPipeSize = 0;
    // The longest message the parent takes from the worker, in bytes. A
    // frame whose header claims more is refused before its body is read:
    // the worker is killed, and receiving throws MessageTooLarge. Nothing:
    // confinedMaxMessage for a worker under any confinement layer (a script
    // the parent does not trust must not grow the parent), and no limit but
    // the frame's own (4294967295 bytes) otherwise. Messages sent to the
    // worker have no limit but the frame's.
    std::optional<std::uint64_t> maxMessage;
    // Run the script under the library's script runner (`scriptRunner`, a
    // Lua chunk), so that an uncaught error is seen: its message and
    // traceback go to the worker's standard error, and when that stream is
    // captured (StreamTarget::capture()), capturedErrorEnd() and a Caller's
    // or a pool's failed result carry them too. The runner loads the script
    // as the worker does (chunk name, line numbers, `...` empty), runs it
    // under xpcall, ends with status 3 after an error, and makes its
    // standard output line-buffered; the script finds the environment
    // without WORKER_RUN_SCRIPT, the variable that tells the runner its
    // path, and a confined worker may read the script. Not for a remote
    // worker, whose host's worker-run reports its errors itself.
    bool reportScriptErrors = false;
    std::string scriptRunner = installedScriptRunner();
    // Environment, working directory, standard streams, resource limits and
    // confinement of the worker's process. For a remote worker, of the
    // launcher's, with neither confinement nor a standard input or output
    // of its own.
    ProcessControls controls;
};

// A running worker and the parent's ends of its two pipes.
//
// Only the two pipe ends and the standard streams reach the worker. Sending
// never raises SIGPIPE: each write blocks SIGPIPE in the calling thread and
// takes back a SIGPIPE it caused, so a worker that has gone gives
// std::system_error with EPIPE; the process's signal dispositions are left
// alone. The sending calls (send, sendBytes, post, flush) and the receiving
// calls (receive, tryReceive, tryReceiveBytes) may run on two threads at
// once; nothing else may.
class WorkerProcess {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{10000};

    // Starts the worker; throws std::system_error when it cannot start, and
    // std::invalid_argument for a remote worker with options it cannot
    // take. A remote worker that its launcher cannot reach has started: its
    // output ends at once, and the launcher exits with its own status (255
    // for ssh) and its message on standard error.
    explicit WorkerProcess(const WorkerOptions& options);
    // A moved-from worker may only be assigned to or destroyed.
    WorkerProcess(WorkerProcess&&) noexcept;
    WorkerProcess& operator=(WorkerProcess&&) noexcept;
    // Kills the worker with SIGKILL if it still runs, and reaps it, so no
    // path (an exception included) leaves a zombie or a stray child behind.
    ~WorkerProcess();

    // Sends one message (to a remote worker, of any length but 4294967295
    // bytes, which throws std::length_error). When the time-out passes first, the unwritten rest
    // of its frame stays queued and goes out before anything sent later, so
    // the worker never sees a torn frame.
    void send(std::string_view message, std::chrono::milliseconds timeout = defaultTimeout);
    // The next message; nothing once the worker's output has ended. A
    // message that has only partly arrived when the time-out passes is kept
    // for the next call. A stream that ends inside a frame throws
    // std::runtime_error. A frame longer than maxMessage() throws
    // MessageTooLarge once its header is in: the worker has been sent
    // SIGKILL (wait() reaps it), nothing more is read from it, and later
    // calls return nothing. Each message is held once, in the string
    // returned, plus a buffer of 64 KiB.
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
    // Under the namespaces layer, pid() and pidFd() are those of the
    // worker's reaper, which passes every signal on to the worker (but
    // SIGKILL, which ends them both, and SIGSTOP, which stops only the
    // reaper) and ends soon after it.
    pid_t pid() const noexcept;
    // The worker's pidfd: readable once the worker has ended, and a way to
    // signal it (pidfd_send_signal) that cannot reach a process that took
    // its number later. It is the library's: do not close it.
    int pidFd() const noexcept;
    // The confinement layers that hold the worker.
    ConfinementInForce confinement() const noexcept;
    // The longest message receive() and tryReceive() take, as
    // WorkerOptions::maxMessage and the confinement settle it.
    std::uint64_t maxMessage() const noexcept;
    // Under reportScriptErrors with a captured standard error, its last
    // lines (up to 16 KiB), where the runner writes an uncaught error's
    // message and traceback once the worker has ended with status 3;
    // complete once wait() or kill() has returned. Empty otherwise.
    std::string capturedErrorEnd() const;

    // A remote worker's connection (see RemoteWorker::heartbeat): queues a
    // beat for the remote worker-run, to go out with the next flush(); the
    // far end's first beat, which says that it is up and its worker started,
    // has been read (by receive or tryReceive, which take the far end's
    // beats out of what it sends); and when the last bytes from the far end
    // were read (its beats too).
    void beat();
    bool announced() const noexcept;
    std::chrono::steady_clock::time_point lastHeard() const noexcept;

    // For a parent with a poll loop of its own; these never wait. Poll
    // toWorkerFd() for POLLOUT while flush() returns false, and
    // fromWorkerFd() for POLLIN.
    void post(std::string_view message);     // queues the message's frame
    bool flush();                            // writes what the pipe takes now; true once nothing is queued
    std::optional<std::string> tryReceive(); // a message that has wholly arrived
    // For a parent that passes the worker's frames on as they are, and so
    // need never hold one whole: the bytes of its frames as they arrive (at
    // most 64 KiB), header first, valid until the next call; nothing when
    // the pipe holds none now or the output has ended. The limit and the
    // endings are tryReceive's: MessageTooLarge comes in place of the
    // header of a frame over maxMessage(). A parent takes a worker's output
    // with this or with receive and tryReceive, not both.
    std::optional<std::string_view> tryReceiveBytes();
    bool outputEnded() const noexcept;     // the worker's output ended and every message was taken
    std::size_t queued() const noexcept;   // bytes of posted frames not yet written
    std::size_t buffered() const noexcept; // bytes read from the worker and not yet taken as messages
    int toWorkerFd() const noexcept;
    int fromWorkerFd() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace worker::parent
