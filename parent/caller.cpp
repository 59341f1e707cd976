#include "posix/deadline.h"

#include <worker/caller.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {

struct Caller::State {
    explicit State(const WorkerOptions& options)
        : worker(options)
    {
    }

    // Results go to `deliver` in the requests' order, one each.
    void exchange(std::span<const std::string_view> requests, std::size_t window, std::chrono::milliseconds timeout,
        const std::function<void(CallResult&&)>& deliver);
    // Writes what the pipe takes; true once nothing is left to write.
    bool flush();
    // The ending of a worker whose output is over, killing it if it has not
    // ended by the deadline.
    ExitResult awaitEnding(const Deadline& deadline);
    // Reaps a worker whose process has ended.
    ExitResult reapEnded();
    ExitResult kill();
    std::optional<ExitResult> knownEnding();

    WorkerProcess worker;
    bool inputOpen = true;
    // Reaping happens here or in kill(), which may run on another thread
    // while a call waits; the pid stays the worker's until it is reaped.
    std::mutex reaping;
    std::optional<ExitResult> ending;
};

void Caller::State::exchange(std::span<const std::string_view> requests, std::size_t window,
    std::chrono::milliseconds timeout, const std::function<void(CallResult&&)>& deliver)
{
    std::size_t sent = 0;
    std::size_t answered = 0;
    const auto failRest = [&](const CallResult& result) {
        for (; answered < requests.size(); ++answered) {
            deliver(CallResult(result));
        }
    };
    if (const auto ended = knownEnding()) {
        return failRest(CallResult::workerEnded(*ended));
    }
    window = std::max<std::size_t>(window, 1);
    Deadline deadline(timeout);
    bool processEnded = false;
    while (answered < requests.size()) {
        for (; sent < requests.size() && sent - answered < window; ++sent) {
            if (inputOpen) {
                worker.post(requests[sent]);
            }
        }
        const bool flushed = flush();

        bool progress = false;
        bool torn = false;
        try {
            for (std::optional<std::string> reply; answered < sent && (reply = worker.tryReceive()); ++answered) {
                deliver(CallResult::replied(std::move(*reply)));
                progress = true;
            }
        } catch (const std::system_error&) {
            throw;
        } catch (const std::runtime_error&) {
            torn = true; // the output ended inside a frame: the worker has gone
        }
        if (progress) {
            deadline = Deadline(timeout);
            continue;
        }
        // The pipe is empty, so nothing more can come once the process has
        // ended, even if a process it started keeps the pipe open.
        if (torn || worker.outputEnded() || processEnded) {
            return failRest(CallResult::workerEnded(awaitEnding(deadline)));
        }

        pollfd ready[] = {
            {worker.fromWorkerFd(), POLLIN, 0},
            {worker.pidFd(), POLLIN, 0},
            {worker.toWorkerFd(), POLLOUT, 0},
        };
        const int n = ::poll(ready, flushed ? 2 : 3, deadline.pollTimeout());
        if (n < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (n == 0) {
            kill();
            return failRest(CallResult::timedOut());
        }
        processEnded = n > 0 && ready[1].revents != 0;
    }
}

bool Caller::State::flush()
{
    if (!inputOpen) {
        return true;
    }
    try {
        return worker.flush();
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::broken_pipe) {
            throw;
        }
        // The worker no longer reads; what it wrote may still be read.
        worker.closeInput();
        inputOpen = false;
        return true;
    }
}

ExitResult Caller::State::awaitEnding(const Deadline& deadline)
{
    return waitUntilReady(worker.pidFd(), POLLIN, deadline) ? reapEnded() : kill();
}

ExitResult Caller::State::reapEnded()
{
    const std::lock_guard lock(reaping);
    if (!ending) {
        ending = worker.wait(forever); // at once: the process has ended
    }
    return *ending;
}

ExitResult Caller::State::kill()
{
    const std::lock_guard lock(reaping);
    if (!ending) {
        ending = worker.kill();
    }
    return *ending;
}

std::optional<ExitResult> Caller::State::knownEnding()
{
    const std::lock_guard lock(reaping);
    return ending;
}

Caller::Caller(const WorkerOptions& options)
    : state_(std::make_unique<State>(options))
{
}

Caller::~Caller() = default;

CallResult Caller::call(std::string_view request, std::chrono::milliseconds timeout)
{
    std::optional<CallResult> result;
    state_->exchange({&request, 1}, 1, timeout, [&result](CallResult&& r) { result = std::move(r); });
    return std::move(*result);
}

std::vector<CallResult> Caller::callAll(
    std::span<const std::string> requests, std::size_t window, std::chrono::milliseconds timeout)
{
    const std::vector<std::string_view> views(requests.begin(), requests.end());
    std::vector<CallResult> results;
    results.reserve(requests.size());
    state_->exchange(views, window, timeout, [&results](CallResult&& r) { results.push_back(std::move(r)); });
    return results;
}

ExitResult Caller::finish(std::chrono::milliseconds grace)
{
    state_->worker.closeInput();
    state_->inputOpen = false;
    return state_->awaitEnding(Deadline(grace));
}

ExitResult Caller::kill()
{
    return state_->kill();
}

std::optional<ExitResult> Caller::ended()
{
    if (!waitUntilReady(state_->worker.pidFd(), POLLIN, Deadline(std::chrono::milliseconds(0)))) {
        return std::nullopt;
    }
    return state_->reapEnded();
}

pid_t Caller::pid() const noexcept
{
    return state_->worker.pid();
}

} // namespace worker::parent
