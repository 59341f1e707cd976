#include "pool/slot.h"

#include "pool/resident_memory.h"

#include <algorithm>
#include <utility>

namespace worker::parent {

Slot::Slot(const PoolOptions& options, RequestQueue& queue, HostGroups& groups, std::size_t group)
    : options_(options)
    , queue_(queue)
    , groups_(groups)
    , group_(group)
{
}

void Slot::serve(std::promise<void>* firstStart) noexcept
{
    if (firstStart) {
        try {
            replaceWorker(startCaller());
            firstStart->set_value();
        } catch (...) {
            firstStart->set_exception(std::current_exception());
            return;
        }
    }
    serveRequests();
}

void Slot::killForShutdown()
{
    const std::lock_guard guard(lock_);
    if (caller_) {
        killedByShutdown_ = true;
        caller_->kill();
    }
}

void Slot::serveRequests()
{
    for (;;) {
        if (!caller_ && !startWorker()) {
            break;
        }
        if (!caller_) {
            continue; // it could not start; the next start waits a while
        }
        std::optional<Job> job = queue_.take(true);
        if (!job) {
            break;
        }
        // A worker that served and then ended while idle is replaced
        // without failing a request it never saw.
        if (replies_ > 0 && caller_->ended()) {
            groups_.noteRestart();
            if (const auto error = tryStart()) {
                queue_.deliver(*job, CallResult::notStarted(*error));
                continue;
            }
        }
        CallResult result = CallResult::cancelled();
        try {
            result = caller_->call(job->request, options_.deadline);
        } catch (const std::exception&) {
            // The pool's own system calls failed: the worker cannot be
            // trusted to be in step any more.
            result = CallResult::workerEnded(caller_->kill());
        }
        if (afterCall(result) && retryElsewhere(*job)) {
            continue;
        }
        queue_.deliver(*job, std::move(result));
    }
    if (caller_) {
        caller_->finish(std::max(std::chrono::milliseconds(0),
            std::chrono::ceil<std::chrono::milliseconds>(queue_.graceEnd() - RequestQueue::Clock::now())));
        replaceWorker(nullptr);
    }
}

bool Slot::startWorker()
{
    if (const auto delay = groups_.delayBeforeStart(group_); delay > std::chrono::milliseconds(0)) {
        queue_.pause(delay);
    }
    if (queue_.finished()) {
        return false;
    }
    if (const auto error = tryStart()) {
        // A pool that cannot start workers must not hold requests forever:
        // each failed start fails one, unless another host may take it.
        if (std::optional<Job> job = groups_.oneServesBesides({group_}) ? std::nullopt : queue_.take(false)) {
            queue_.deliver(*job, CallResult::notStarted(*error));
        }
    }
    return true;
}

std::optional<std::string> Slot::tryStart()
{
    try {
        replaceWorker(startCaller());
        return std::nullopt;
    } catch (const std::system_error& error) {
        groups_.noteStartFailure(group_, error.what());
        return error.what();
    }
}

std::unique_ptr<Caller> Slot::startCaller()
{
    const WorkerOptions& worker = groups_[group_].worker;
    auto lastError = std::make_shared<LastErrorLine>();
    if (const auto watching = watchingLauncherErrors(worker, lastError)) {
        auto caller = std::make_unique<Caller>(*watching);
        lastError_ = std::move(lastError);
        return caller;
    }
    lastError_ = nullptr;
    return std::make_unique<Caller>(worker);
}

void Slot::replaceWorker(std::unique_ptr<Caller> next)
{
    std::unique_ptr<Caller> previous;
    {
        const std::lock_guard guard(lock_);
        previous = std::exchange(caller_, std::move(next));
        replies_ = 0;
    }
    // Destroying it kills and reaps it, outside the lock.
}

bool Slot::afterCall(CallResult& result)
{
    if (result.ok()) {
        ++replies_;
        groups_.noteReply(group_); // a worker that answers ends the run of failures
        if (recycleDue()) {
            caller_->finish(options_.grace);
            replaceWorker(nullptr);
            groups_.noteRecycled();
        }
        return false;
    }
    const bool startFailure = result.kind == CallResult::Kind::WorkerEnded && replies_ == 0;
    {
        const std::lock_guard guard(lock_);
        if (killedByShutdown_) {
            result = CallResult::cancelled();
        }
    }
    if (result.kind != CallResult::Kind::Cancelled) {
        groups_.noteRestart();
    }
    const bool failedToStart = startFailure && result.kind != CallResult::Kind::Cancelled;
    if (failedToStart) {
        std::string why = describe(*result.ending);
        if (lastError_) {
            if (const std::string line = lastError_->get(); !line.empty()) {
                why = groups_[group_].launcher + ": " + line;
            }
        }
        groups_.noteStartFailure(group_, std::move(why));
    }
    replaceWorker(nullptr);
    return failedToStart;
}

bool Slot::retryElsewhere(Job& job)
{
    if (std::find(job.failedOn.begin(), job.failedOn.end(), group_) == job.failedOn.end()) {
        job.failedOn.push_back(group_);
    }
    return groups_.oneServesBesides(job.failedOn) && queue_.putBack(job);
}

bool Slot::recycleDue() const
{
    if (options_.requestsPerWorker > 0 && replies_ >= options_.requestsPerWorker) {
        return true;
    }
    return options_.memoryLimitKiB > 0 && residentKiB(caller_->pid()) > options_.memoryLimitKiB;
}

} // namespace worker::parent
