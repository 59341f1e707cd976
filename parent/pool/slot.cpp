#include "pool/slot.h"

#include "pool/resident_memory.h"
#include "posix/deadline.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <system_error>
#include <utility>
#include <vector>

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
    // The pool's constructor waits on this promise, so it is settled on both paths. After a failed
    // first start the thread ends without serving.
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
            // Whatever remains of the shared grace period, not a new one: if 300 ms of it are
            // left, the worker gets 300 ms, and none once it has passed.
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
        // The slot's own thread reaps it, so that every slot's worker dies
        // at once rather than one after another.
        session_->sendKill();
    }
}

bool Slot::turn()
{
    if (!session_) {
        if (queue_.finished() || killedByShutdown()) {
            return false;
        }
        // A worker replaces one that was there; a slot's first local worker
        // starts when a request needs it. Remote ones start at once: their
        // connection takes long to make, and an unreachable host shows then.
        if (hadWorker_ || groups_[group_].worker.remote || demanded()) {
            startWorker();
        }
        return true;
    }
    if (!session_->ready()) {
        awaitFarEnd();
        return true;
    }
    if (!up_) {
        groups_.workerUp();
        up_ = true;
    }
    std::size_t most = groups_[group_].pipeline;
    if (options_.requestsPerWorker > 0) {
        // Exactly so many replies before the worker is replaced.
        most = std::min(most, options_.requestsPerWorker - replies_);
    }
    batch_ = queue_.take(wakeup_, most);
    if (!batch_.empty()) {
        run();
    } else if (queue_.finished()) {
        queue_.stopWaiting(wakeup_);
        return false;
    } else {
        awaitWork();
    }
    return true;
}

bool Slot::demanded()
{
    groups_.dormant(group_, wakeup_);
    if (groups_.delayBeforeStart(group_) > std::chrono::milliseconds(0)) {
        groups_.awake(group_, wakeup_);
        queue_.stopWaiting(wakeup_);
        return true;
    }
    if (queue_.awaitingWork(wakeup_)) {
        groups_.awake(group_, wakeup_);
        return true;
    }
    pollfd ready{wakeup_.fd(), POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    wakeup_.clear();
    groups_.awake(group_, wakeup_);
    return false;
}

void Slot::startWorker()
{
    if (const auto delay = groups_.delayBeforeStart(group_); delay > std::chrono::milliseconds(0)) {
        groups_.pausing();
        pause(delay);
        groups_.resumed();
        // The pool may have stopped during the pause, with nothing left to serve; a new worker
        // would be started only to be ended.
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
    hadWorker_ = true;
    upBy_.emplace(options_.startDeadline);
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

void Slot::awaitFarEnd()
{
    if (queue_.finished() || killedByShutdown()) {
        takeWorker();
        return;
    }
    switch (session_->idle()) {
    case CallSession::Idle::Quiet:
        break;
    case CallSession::Idle::Strayed:
        session_->kill();
        failedToComeUp(groups_[group_].launcher
            + ": the remote end wrote something before worker-run said it was up (does a login script write to "
              "standard output?)");
        return;
    case CallSession::Idle::Ended: {
        const ExitResult ending = session_->end(options_.grace);
        const std::string line = lastLine();
        failedToComeUp(groups_[group_].launcher + ": " + launcherEnding(ending)
            + " before the remote worker-run was up" + (line.empty() ? "" : ": " + line));
        return;
    }
    }
    if (session_->ready()) {
        return;
    }
    // The deadline was set once in startSession(), so signals and repeated passes do not extend
    // it.
    if (upBy_->pollTimeout() == 0) {
        session_->kill();
        const std::string line = lastLine();
        failedToComeUp(groups_[group_].launcher + ": the remote worker-run was not up within "
            + std::to_string(options_.startDeadline.count()) + " ms" + (line.empty() ? "" : ": " + line));
        return;
    }
    pollfd ready[] = {
        {wakeup_.fd(), POLLIN, 0},
        {session_->outputFd(), POLLIN, 0},
        {session_->pidFd(), POLLIN, 0},
    };
    // An interrupted poll counts as a wake: the next turn looks at everything again.
    if (::poll(ready, 3, upBy_->pollTimeout()) < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    wakeup_.clear();
}

void Slot::failedToComeUp(std::string why)
{
    // The returned worker is dropped here and so killed and reaped. An end caused by shutdown is
    // not reported as a failed start.
    takeWorker();
    if (!killedByShutdown()) {
        groups_.startFailed(group_, std::move(why));
    }
}

void Slot::awaitWork()
{
    if (session_->holdsUnasked()) {
        // Withdrawn before the worker is dropped, because replacing it takes time; a job that had
        // signalled this slot wakes another meanwhile.
        queue_.stopWaiting(wakeup_);
        leftIdle(CallSession::Idle::Strayed);
        return;
    }
    pollfd ready[] = {
        {wakeup_.fd(), POLLIN, 0},
        {session_->outputFd(), POLLIN, 0},
        {session_->pidFd(), POLLIN, 0},
    };
    const int n = ::poll(ready, 3, session_->linkTimeout(-1));
    if (n < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    wakeup_.clear();
    // Checked after every poll, including one that timed out, since linkTimeout() may have ended
    // the wait with nothing to read.
    if (!session_->keepLink()) {
        queue_.stopWaiting(wakeup_);
        lostIdle();
        return;
    }
    if (n > 0 && (ready[1].revents != 0 || ready[2].revents != 0)) {
        if (const CallSession::Idle how = session_->idle(); how != CallSession::Idle::Quiet) {
            queue_.stopWaiting(wakeup_);
            leftIdle(how);
        }
    }
}

void Slot::run()
{
    std::vector<std::string_view> requests;
    requests.reserve(batch_.size());
    for (const Job& job : batch_) {
        requests.push_back(job.request);
    }
    std::optional<CallResult> failure;
    bool recycle = false;
    const std::size_t unread = session_->exchange(requests, groups_[group_].pipeline, options_.deadline,
        [this, &failure, &recycle](CallResult&& result) {
            if (failure) {
                return; // the first failure decides for the rest
            }
            if (!result.ok()) {
                failure = std::move(result);
                return;
            }
            // The figures count what happened before the result is seen.
            ++replies_;
            groups_.replied(group_);
            if (batch_.size() == 1 && recycleDue()) {
                recycle = true;
                groups_.recycled();
            }
            result.workerPid = session_->pid();
            result.host = group_;
            deliver(std::move(result));
        });
    if (failure) {
        failed(std::move(*failure), unread);
    } else if (recycle) {
        // The reply first: the worker being replaced ends in the background.
        retiring_.retire(takeWorker(), options_.grace);
    }
}

void Slot::failed(CallResult failure, std::size_t unread)
{
    // In hand: the request being answered, those written behind it that the
    // worker read, then the `unread` that it did not.
    // A deadline is the request's own, read or not.
    const std::size_t read = std::max<std::size_t>(batch_.size() - std::min(unread, batch_.size()),
        failure.kind == CallResult::Kind::TimedOut ? 1 : 0);
    const pid_t pid = session_->pid();
    const auto stamped = [this, pid](CallResult result) {
        result.workerPid = pid;
        result.host = group_;
        return result;
    };
    if (killedByShutdown()) {
        takeWorker();
        while (!batch_.empty()) {
            deliver(CallResult::cancelled());
        }
        return;
    }
    if (failure.kind == CallResult::Kind::ConnectionLost) {
        takeWorker();
        groups_.connectionLost(group_);
        groups_.restarted();
        for (Job& job : batch_) {
            if (std::find(job.failedOn.begin(), job.failedOn.end(), group_) == job.failedOn.end()) {
                job.failedOn.push_back(group_);
            }
        }
        // Those not read at all go to the next worker; those read, when
        // safe to run again, to another host's, once on each host.
        for (std::size_t i = 0, kept = 0; i < read; ++i) {
            if (options_.safeToRetry && groups_.oneServesBesides(batch_[kept].failedOn)) {
                ++kept;
            } else {
                deliver(stamped(failure), kept);
            }
        }
        putBack(std::exchange(batch_, {}));
        return;
    }
    if (read == 0) {
        putBack(std::exchange(batch_, {}));
        leftIdle(failure.kind == CallResult::Kind::StrayMessage ? CallSession::Idle::Strayed : CallSession::Idle::Ended);
        return;
    }
    if (failure.kind == CallResult::Kind::WorkerEnded && groups_[group_].worker.remote) {
        failure.error = remoteEnding(*failure.ending, lastLine());
    }
    takeWorker();
    groups_.restarted();
    const std::optional<ExitResult> ending = failure.ending;
    deliver(stamped(std::move(failure)));
    for (std::size_t i = 1, kept = 0; i < read; ++i) {
        if (options_.safeToRetry && !batch_[kept].retried) {
            batch_[kept++].retried = true;
        } else {
            deliver(stamped(CallResult::unanswered(ending)), kept);
        }
    }
    putBack(std::exchange(batch_, {}));
}

void Slot::leftIdle(CallSession::Idle how)
{
    const bool fresh = replies_ == 0;
    const bool strayed = how == CallSession::Idle::Strayed;
    // The reason is read from the session, so it must come before takeWorker() empties it.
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

void Slot::lostIdle()
{
    const std::string why = groups_[group_].launcher + ": " + session_->silence();
    session_->kill();
    takeWorker();
    groups_.connectionLost(group_);
    if (killedByShutdown()) {
        return;
    }
    if (replies_ == 0) {
        groups_.startFailed(group_, why);
    } else {
        groups_.restarted();
    }
}

std::string Slot::lastLine() const
{
    return lastError_ ? lastError_->get() : std::string();
}

std::string Slot::whyEnded(const ExitResult& ending) const
{
    // The launcher's own last line says more than an exit status, so it comes first; without one
    // the ending is described.
    if (lastError_) {
        if (const std::string line = lastError_->get(); !line.empty()) {
            return groups_[group_].launcher + ": " + line;
        }
    }
    return describe(ending);
}

// Hands the worker to the caller and leaves the slot without one, or returns null if there was
// none. A caller that ignores the result destroys the worker, after the lock is released.
std::unique_ptr<CallSession> Slot::takeWorker()
{
    if (up_) {
        groups_.workerGone();
        up_ = false;
    }
    const std::lock_guard guard(lock_);
    return std::move(session_);
}

bool Slot::killedByShutdown()
{
    const std::lock_guard guard(lock_);
    return killedByShutdown_;
}

void Slot::deliver(CallResult result, std::size_t at)
{
    Job job = std::move(batch_[at]);
    batch_.erase(batch_.begin() + static_cast<std::ptrdiff_t>(at));
    queue_.deliver(std::move(job), std::move(result));
}

void Slot::putBack(std::deque<Job> jobs)
{
    if (!jobs.empty()) {
        queue_.putBack(std::move(jobs));
    }
}

void Slot::recover(const char* what) noexcept
{
    try {
        // A job that woke the slot goes to another.
        queue_.stopWaiting(wakeup_);
        groups_.awake(group_, wakeup_);
        if (takeWorker()) {
            groups_.restarted();
        }
        while (!batch_.empty()) {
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
    // A limit of 0 is off. Memory that cannot be read counts as 0 KiB and does not make a worker
    // due.
    return options_.memoryLimitKiB > 0 && residentKiB(session_->pid()) > options_.memoryLimitKiB;
}

} // namespace worker::parent
