#pragma once

#include "posix/deadline.h"

#include <worker/call_result.h>
#include <worker/parent.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace worker::parent {

// One worker answering requests with one reply each, in order: requests
// sent while replies are read, over one poll of both pipes; how the worker
// ended; and what it did while no request was outstanding. A Caller is one;
// a pool's slot holds one for each worker it starts.
//
// Only kill(), sendKill() and pid() may run on another thread than the
// rest, also while an exchange waits.
class CallSession {
public:
    // Starts the worker; throws std::system_error when it cannot start.
    explicit CallSession(const WorkerOptions& options);

    // Sends the requests keeping at most `window` of them unanswered, and
    // hands their results to `deliver` in order, one each. Each reply must
    // come within `timeout` of the one before it (the first, of the start).
    // Before anything is sent, a message that waits already fails them all
    // with StrayMessage and kills the worker, and a worker that has ended
    // fails them with its ending. A reply longer than the worker's
    // maxMessage fails its request with TooLarge, and the rest with the
    // ending of the worker, which was killed. Returns how many of the
    // requests, counted from the last, the worker never read a byte of
    // though it failed them: none was sent, or they were still wholly in
    // the pipe when it ended.
    std::size_t exchange(std::span<const std::string_view> requests, std::size_t window,
        std::chrono::milliseconds timeout, const std::function<void(CallResult&&)>& deliver);

    // A remote worker's connection, with a heartbeat (RemoteWorker::
    // heartbeat): whether its far end has said it is up (a local worker
    // always is); poll's time-out, at most `other`, by which keepLink()
    // is due; a beat sent if one is, and false once the far end has been
    // silent for silentBeats periods, with how long that was.
    bool ready() const noexcept;
    int linkTimeout(int other) const;
    bool keepLink();
    std::string silence() const;

    // What the worker has done while no request was outstanding, seen
    // without waiting: nothing, sent a message (or part of one), or ended.
    enum class Idle { Quiet, Strayed, Ended };
    Idle idle();
    // Bytes that no request asked for came in with a reply and wait here,
    // where a poll of the pipe does not see them.
    bool holdsUnasked() const noexcept { return worker_.buffered() > 0; }
    // Readable once idle() may have something to tell.
    int outputFd() const noexcept;
    int pidFd() const noexcept;

    // Closes the worker's input: its script's receiveMessage returns nil.
    void closeInput();
    // Closes the worker's input, gives it `grace` to end, then kills it.
    ExitResult finish(std::chrono::milliseconds grace);
    // How a worker whose output has ended ends: it has `grace` to do so,
    // and is killed after that.
    ExitResult end(std::chrono::milliseconds grace);
    // Kills the worker with SIGKILL if it still runs, and reaps it.
    ExitResult kill();
    // Sends the worker SIGKILL and returns at once: the calls' thread sees
    // it end and reaps it.
    void sendKill() noexcept;
    // How the worker ended, once it has; never waits.
    std::optional<ExitResult> ended();
    pid_t pid() const noexcept;

private:
    // idle() but for a process that ended with its output still open (one
    // it started holds the pipe): one read, the cheaper look before each
    // exchange, which sees that ending once it has sent.
    Idle look();
    // Writes what the pipe takes; true once nothing is left to write. A
    // broken pipe closes the input, after noting how many of the last
    // `sent` bytes the worker had read.
    bool flush(std::uint64_t sent, std::optional<std::uint64_t>& readWhenBroken);
    // Of the last `sent` bytes written or queued for the worker, how many
    // it has read: none once its input is closed.
    std::uint64_t readOf(std::uint64_t sent) const;
    // The ending of a worker whose output is over, killing it if it has not
    // ended by the deadline.
    ExitResult awaitEnding(const Deadline& deadline);
    // Reaps a worker whose process has ended.
    ExitResult reapEnded();
    std::optional<ExitResult> knownEnding();
    // A request's result for a worker that ended first, with its script's
    // error when it was captured.
    CallResult endedResult(const ExitResult& ending) const;

    WorkerProcess worker_;
    const bool remote_;
    const std::chrono::milliseconds heartbeat_; // 0: none
    std::chrono::steady_clock::time_point lastSent_ = std::chrono::steady_clock::now();
    bool inputOpen_ = true;
    // Reaping happens on the calls' thread or in kill(), which may run on
    // another one while a call waits; the pid stays the worker's until it
    // is reaped.
    std::mutex reaping_;
    std::optional<ExitResult> ending_;
};

} // namespace worker::parent
