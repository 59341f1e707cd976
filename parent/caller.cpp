/*
 * Offers a single worker to callers by passing each call on to the CallSession held in State,
 * which keeps that class out of the public header. Calls with requests go through exchange(),
 * whose callback collects the results.
 */
#include "call_session.h"

#include <worker/caller.h>

#include <optional>

namespace worker::parent {

struct Caller::State {
    explicit State(const WorkerOptions& options)
        : session(options)
    {
    }

    CallSession session;
};

Caller::Caller(const WorkerOptions& options)
    : state_(std::make_unique<State>(options))
{
}

Caller::~Caller() = default;

CallResult Caller::call(std::string_view request, std::chrono::milliseconds timeout)
{
    std::optional<CallResult> result;
    state_->session.exchange({&request, 1}, 1, timeout, [&result](CallResult&& r) { result = std::move(r); });
    // exchange() delivers one result for each request before it returns, so the optional is filled
    // here; if it throws, this line is not reached.
    return std::move(*result);
}

std::vector<CallResult> Caller::callAll(
    std::span<const std::string> requests, std::size_t window, std::chrono::milliseconds timeout)
{
    // The views point into the caller's strings, which must stay unchanged until exchange()
    // returns.
    const std::vector<std::string_view> views(requests.begin(), requests.end());
    std::vector<CallResult> results;
    results.reserve(requests.size());
    state_->session.exchange(views, window, timeout, [&results](CallResult&& r) { results.push_back(std::move(r)); });
    return results;
}

ExitResult Caller::finish(std::chrono::milliseconds grace)
{
    return state_->session.finish(grace);
}

ExitResult Caller::kill()
{
    return state_->session.kill();
}

std::optional<ExitResult> Caller::ended()
{
    return state_->session.ended();
}

pid_t Caller::pid() const noexcept
{
    return state_->session.pid();
}

} // namespace worker::parent
