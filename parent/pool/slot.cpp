#include "pool/slot.h"

#include "pool/resident_memory.h"
#include "posix/deadline.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <system_error>
#include <utility>

namespace worker::parent {

Slot::Slot(
    const PoolOptions& options, RequestQueue& queue, HostGroups& groups, RetiringWorkers& retiring, std::size_t group)
    : options_(options)
    , queue_(queue)
    , groups_(groups)
    , retiring_(retiring)
    , group_(group)
{
}

void Slot::serve(std::promise<void>* firstStart) noexcept
{
    if (firstStart) {
        try {
            startSession();
            firstStart->set_value();
        } catch (...) {
            firstStart->set_exception(std::current_exception());
            return;
        }
    }
    for (;;) {
        try {
            if (!turn()) {
                break;
            }
        } catch (const std::exception& error) {
            recover(error.what());
        } catch (...) {
            recover("an exception of unknown type");
        }
    }
    if (const std::unique_ptr<CallSession> worker = takeWorker()) {
        try {
            worker->finish(std::max(std::chrono::milliseconds(0),
                std::chrono::ceil<std::chrono::milliseconds>(queue_.graceEnd() - RequestQueue::Clock::now())));
        } catch (...) {
            // It is killed and reaped as it is destroyed.
        }
    }
}

void Slot::killForShutdown() noexcept
{
    const std::lock_guard guard(lock_);
    killedByShutdown_ = true;
    if (session_) {
        try {
            session_->kill();
        } catch (...) {
            // It is killed again and reaped as it is destroyed.
        }
    }
}

bool Slot::turn()
{
    if (!session_) {
        if (queue_.finished() || killedByShutdown()) {
            return false;
        }
        startWorker();
        return true;
    }
    job_ = queue_.take(wakeup_);
    if (job_) {
        run();
    } else if (queue_.finished()) {
        queue_.stopWaiting(wakeup_);
        return false;
    } else {
        awaitWork();
    }
    return true;
}

void Slot::startWorker()
{
    if (const auto delay = groups_.delayBeforeStart(group_); delay > std::chrono::milliseconds(0)) {
        groups_.pausing();
        pause(delay);
        groups_.resumed();
        if (queue_.finished()) {
            return;
        }
    }
    try {
        startSession();
    } catch (const std::exception& error) {
        groups_.startFailed(group_, error.what());
    }
}

void Slot::startSession()
{
    const WorkerOptions& worker = groups_[group_].worker;
    auto lastError = std::make_shared<LastErrorLine>();
    const auto watching = watchingLauncherErrors(worker, lastError);
    auto session = std::make_unique<CallSession>(watching ? *watching : worker);
    const std::lock_guard guard(lock_);
    session_ = std::move(session);
    lastError_ = watching ? std::move(lastError) : nullptr;
    replies_ = 0;
}

void Slot::pause(std::chrono::milliseconds delay)
{
    const Deadline until(delay);
    // A shutdown does not wait: what is queued is finished or failed the
    // faster.
    while (queue_.taking() && until.pollTimeout() != 0) {
        pollfd ready{wakeup_.fd(), POLLIN, 0};
        ::poll(&ready, 1, until.pollTimeout());
        wakeup_.clear();
    }
}

void Slot::awaitWork()
{
    if (session_->holdsUnasked()) {
        queue_.stopWaiting(wakeup_);
        leftIdle(CallSession::Idle::Strayed);
        return;
    }
    pollfd ready[] = {
        {wakeup_.fd(), POLLIN, 0},
        {session_->outputFd(), POLLIN, 0},
        {session_->pidFd(), POLLIN, 0},
    };
    const int n = ::poll(ready, 3, -1);
    if (n < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    wakeup_.clear();
    if (n > 0 && (ready[1].revents != 0 || ready[2].revents != 0)) {
        if (const CallSession::Idle how = session_->idle(); how != CallSession::Idle::Quiet) {
            queue_.stopWaiting(wakeup_);
            leftIdle(how);
        }
    }
}

void Slot::run()
{
    CallResult result = CallResult::cancelled();
    const std::string_view request = job_->request;
    const std::size_t unread
        = session_->exchange({&request, 1}, 1, options_.deadline, [&result](CallResult&& r) { result = std::move(r); });
    result.workerPid = session_->pid();
    result.host = group_;
    // The figures count what happened before the result is seen.
    if (result.ok()) {
        ++replies_;
        groups_.replied(group_);
        const bool recycle = recycleDue();
        if (recycle) {
            groups_.recycled();
        }
        // The reply first: the worker being replaced ends in the
        // background.
        deliver(std::move(result));
        if (recycle) {
            retiring_.retire(takeWorker(), options_.grace);
        }
        return;
    }
    if (killedByShutdown()) {
        takeWorker();
        deliver(CallResult::cancelled());
        return;
    }
    if (unread > 0) {
        queue_.putBack(std::move(*job_));
        job_.reset();
        leftIdle(result.kind == CallResult::Kind::StrayMessage ? CallSession::Idle::Strayed : CallSession::Idle::Ended);
        return;
    }
    takeWorker();
    if (result.kind == CallResult::Kind::WorkerEnded && replies_ == 0 && groups_[group_].worker.remote) {
        const std::string why = whyEnded(*result.ending);
        if (std::find(job_->failedOn.begin(), job_->failedOn.end(), group_) == job_->failedOn.end()) {
            job_->failedOn.push_back(group_);
        }
        groups_.startFailed(group_, why);
        // Another host's fresh worker may take it; one that crashes a fresh
        // worker on every host fails.
        if (groups_.oneServesBesides(job_->failedOn)) {
            queue_.putBack(std::move(*job_));
            job_.reset();
        } else {
            deliver(std::move(result));
        }
        return;
    }
    groups_.restarted();
    deliver(std::move(result));
}

void Slot::leftIdle(CallSession::Idle how)
{
    const bool fresh = replies_ == 0;
    const bool strayed = how == CallSession::Idle::Strayed;
    std::string why = strayed ? describe(CallResult::strayMessage()) : whyEnded(session_->end(options_.grace));
    takeWorker();
    if (!killedByShutdown()) {
        if (fresh) {
            groups_.startFailed(group_, std::move(why));
        } else {
            groups_.restarted();
        }
    }
    // Last, so that the figures show the replacement once they show the
    // message.
    if (strayed) {
        groups_.strayed();
    }
}

std::string Slot::whyEnded(const ExitResult& ending) const
{
    if (lastError_) {
        if (const std::string line = lastError_->get(); !line.empty()) {
            return groups_[group_].launcher + ": " + line;
        }
    }
    return describe(ending);
}

std::unique_ptr<CallSession> Slot::takeWorker()
{
    const std::lock_guard guard(lock_);
    return std::move(session_);
}

bool Slot::killedByShutdown()
{
    const std::lock_guard guard(lock_);
    return killedByShutdown_;
}

void Slot::deliver(CallResult result)
{
    Job job = std::move(*job_);
    job_.reset();
    queue_.deliver(std::move(job), std::move(result));
}

void Slot::recover(const char* what) noexcept
{
    try {
        // A job that woke the slot goes to another.
        queue_.stopWaiting(wakeup_);
        if (takeWorker()) {
            groups_.restarted();
        }
        if (job_) {
            deliver(CallResult::poolFailed(what));
        }
    } catch (...) {
        // Nothing is left to tell.
    }
}

bool Slot::recycleDue() const
{
    if (options_.requestsPerWorker > 0 && replies_ >= options_.requestsPerWorker) {
        return true;
    }
    return options_.memoryLimitKiB > 0 && residentKiB(session_->pid()) > options_.memoryLimitKiB;
}

} // namespace worker::parent
