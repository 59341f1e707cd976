/*
 * Runs one worker at a time on the slot's own thread. serve() repeats turn(), which takes one
 * step: start a worker, wait for its far end to be up, take and run a job, or wait for work. When
 * a worker fails, takeWorker() empties the session and the next turn starts another. Only the
 * slot's thread replaces the session; killForShutdown() comes from the thread that shuts down, so
 * the lock guards the session pointer and the kill flag between the two.
 */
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
    // Set under the same lock as the kill, so the slot's thread can tell a worker killed by
    // shutdown from one that failed by itself.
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
    if (!session_->ready()) {
        awaitFarEnd();
        return true;
    }
    // Reported once for each worker, when it is first ready; takeWorker() reports the matching
    // end.
    if (!up_) {
        groups_.workerUp();
        up_ = true;
    }
    job_ = queue_.take(wakeup_);
    if (job_) {
        run();
    } else if (queue_.finished()) {
        // The queue holds a pointer to this wakeup, so it is withdrawn before the slot stops
        // serving.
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
    // Built outside the lock, so a slow start does not hold up killForShutdown(); only the swap is
    // guarded.
    auto session = std::make_unique<CallSession>(watching ? *watching : worker);
    const std::lock_guard guard(lock_);
    session_ = std::move(session);
    lastError_ = watching ? std::move(lastError) : nullptr;
    // Zero marks the worker as fresh: if it goes before its first reply, leftIdle() and lostIdle()
    // treat that as a failed start.
    replies_ = 0;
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
    CallResult result = CallResult::cancelled();
    const std::string_view request = job_->request;
    // One request is sent, so `unread` is 0 or 1. With 1 the worker never read it, and it can go
    // to another worker without running twice.
    const std::size_t unread
        = session_->exchange({&request, 1}, 1, options_.deadline, [&result](CallResult&& r) { result = std::move(r); });
    result.workerPid = session_->pid();
    result.host = group_;
    // The figures count what happened before the result is seen.
    if (result.ok()) {
        // Raised before recycleDue() looks at it: with a limit of 100 requests, the hundredth
        // reply makes the worker due.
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
    // The kill came from shutdown, so the request is Cancelled instead of blamed on the worker.
    if (killedByShutdown()) {
        takeWorker();
        deliver(CallResult::cancelled());
        return;
    }
    if (result.kind == CallResult::Kind::ConnectionLost) {
        takeWorker();
        groups_.connectionLost(group_);
        groups_.restarted();
        // Not read at all, it goes to the next worker; safe to run again,
        // to another host's, once on each host.
        if (std::find(job_->failedOn.begin(), job_->failedOn.end(), group_) == job_->failedOn.end()) {
            job_->failedOn.push_back(group_);
        }
        // An unread request goes back in any case. One that may have been read goes back only if
        // the options call it safe to retry and a group it has not failed on serves.
        if (unread > 0 || (options_.safeToRetry && groups_.oneServesBesides(job_->failedOn))) {
            queue_.putBack(std::move(*job_));
            job_.reset();
        } else {
            deliver(std::move(result));
        }
        return;
    }
    if (unread > 0) {
        // Put back before leftIdle(), which may wait up to the grace period for the worker to end;
        // another slot can serve the request meanwhile.
        queue_.putBack(std::move(*job_));
        // Left set, the job would get a second result from recover() if something threw later.
        job_.reset();
        leftIdle(result.kind == CallResult::Kind::StrayMessage ? CallSession::Idle::Strayed : CallSession::Idle::Ended);
        return;
    }
    if (result.kind == CallResult::Kind::WorkerEnded && groups_[group_].worker.remote) {
        result.error = remoteEnding(*result.ending, lastLine());
    }
    // Worker and restart are settled before the result is handed over, so a callback that reads
    // the figures finds the restart counted.
    takeWorker();
    groups_.restarted();
    deliver(std::move(result));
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

void Slot::deliver(CallResult result)
{
    Job job = std::move(*job_);
    // Cleared before the hand-over, so an exception from there on cannot make recover() deliver
    // the job again.
    job_.reset();
    queue_.deliver(std::move(job), std::move(result));
}

void Slot::recover(const char* what) noexcept
{
    try {
        // A job that woke the slot goes to another.
        queue_.stopWaiting(wakeup_);
        // After an exception the worker's state is unknown, so it is dropped, and the next turn
        // starts another. A job still held gets PoolFailed, so its caller is not left waiting.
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
    // A limit of 0 is off. Memory that cannot be read counts as 0 KiB and does not make a worker
    // due.
    return options_.memoryLimitKiB > 0 && residentKiB(session_->pid()) > options_.memoryLimitKiB;
}

} // namespace worker::parent
