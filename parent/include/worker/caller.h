#pragma once

// Request and reply on one worker whose script answers each message it
// receives with exactly one message, in order.

#include <worker/call_result.h>
#include <worker/parent.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace worker::parent {

// A worker driven by calls. Each call sends while it reads, so no size of
// request or reply, and no number of requests in flight, can deadlock
// against full pipes.
//
// A call that times out kills the worker: its late reply would otherwise be
// taken for the next request's. So does a call that finds a message waiting
// before it has sent anything (a second reply to an earlier request, or one
// the script sent unasked): it answers StrayMessage. Once the worker has
// ended, every call answers WorkerEnded with that ending at once.
//
// The calls (call, callAll, finish, ended) run on one thread at a time; kill() and
// pid() may run on any thread, also while a call waits, which then answers
// WorkerEnded.
class Caller {
public:
    // Starts the worker; throws std::system_error when it cannot start.
    explicit Caller(const WorkerOptions& options);
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;
    // Kills the worker if it still runs, and reaps it.
    ~Caller();

    // Sends one request and waits at most `timeout` for its reply.
    CallResult call(std::string_view request, std::chrono::milliseconds timeout = WorkerProcess::defaultTimeout);
    // Sends the requests in order, keeping at most `window` of them
    // unanswered, and returns their results in the same order. Each reply
    // must come within `timeout` of the one before it (the first, of the
    // start); when one does not, it and all after it are TimedOut.
    std::vector<CallResult> callAll(std::span<const std::string> requests, std::size_t window,
        std::chrono::milliseconds timeout = WorkerProcess::defaultTimeout);

    // Closes the worker's input, gives it `grace` to end, then kills it.
    ExitResult finish(std::chrono::milliseconds grace);
    // Kills the worker with SIGKILL if it still runs, and reaps it.
    ExitResult kill();
    // How the worker ended, once it has; never waits.
    std::optional<ExitResult> ended();
    pid_t pid() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace worker::parent
