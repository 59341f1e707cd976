#include "pool/request_queue.h"

#include <algorithm>

namespace worker::parent {

void RequestQueue::serveWith(std::size_t slots)
{
    const std::lock_guard guard(lock_);
    slots_ = slots;
}

void RequestQueue::submit(Job job)
{
    submitAll({&job, 1});
}

void RequestQueue::submit(std::vector<Job> jobs)
{
    submitAll(jobs);
}

void RequestQueue::submitAll(std::span<Job> jobs)
{
    CallResult result = CallResult::cancelled();
    {
        const std::lock_guard guard(lock_);
        if (accepting_ && !refusal_) {
            queue_.insert(queue_.end(), std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
            wakeOne();
            return;
        }
        if (accepting_) {
            result = CallResult::notStarted(*refusal_);
        }
        for (const Job& job : jobs) {
            count(job, result);
        }
    }
    for (Job& job : jobs) {
        hand(job, result);
    }
}

std::deque<Job> RequestQueue::take(Wakeup& waiter, std::size_t most)
{
    const std::lock_guard guard(lock_);
    // A slot that takes a job is no longer one that a job may wake.
    unlist(waiter);
    if (queue_.empty()) {
        waiters_.push_back(&waiter);
        return {};
    }
    // An even share for each slot not busy with requests, so that a burst
    // is spread over the workers rather than written to the first.
    const std::size_t free = std::max<std::size_t>(slots_ - std::min(busy_.size(), slots_), 1);
    const std::size_t share = (queue_.size() + free - 1) / free;
    const std::size_t count = std::max<std::size_t>(std::min(most, share), 1);
    std::deque<Job> jobs;
    for (std::size_t i = 0; i < count; ++i) {
        jobs.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    running_ += jobs.size();
    busy_.push_back(&waiter);
    wakeOne(); // for what is left
    return jobs;
}

bool RequestQueue::awaitingWork(Wakeup& waiter)
{
    const std::lock_guard guard(lock_);
    unlist(waiter);
    if (!queue_.empty()) {
        starting_.push_back(&waiter);
        wakeOne(); // for what it will not take
        return true;
    }
    waiters_.insert(waiters_.begin(), &waiter);
    return false;
}

void RequestQueue::stopWaiting(Wakeup& waiter)
{
    const std::lock_guard guard(lock_);
    unlist(waiter);
    wakeOne(); // in its place, if it was woken for a job
}

void RequestQueue::unlist(Wakeup& waiter)
{
    std::erase(waiters_, &waiter);
    std::erase(busy_, &waiter);
    std::erase(starting_, &waiter);
    if (woken_ == &waiter) {
        woken_ = nullptr;
    }
}

void RequestQueue::putBack(std::deque<Job> jobs)
{
    CallResult result = CallResult::cancelled();
    {
        const std::lock_guard guard(lock_);
        running_ -= jobs.size();
        if (!stopping_ && !refusal_) {
            queue_.insert(queue_.begin(), std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
            wakeOne();
            return;
        }
        if (!stopping_) {
            result = CallResult::notStarted(*refusal_);
        }
        for (const Job& job : jobs) {
            count(job, result);
        }
        notifyIfDrained();
    }
    for (Job& job : jobs) {
        hand(job, result);
    }
}

void RequestQueue::deliver(Job job, CallResult result)
{
    {
        const std::lock_guard guard(lock_);
        --running_;
        count(job, result);
        notifyIfDrained();
    }
    hand(job, std::move(result));
}

void RequestQueue::refuse(std::string why)
{
    const std::lock_guard guard(lock_);
    // Jobs set aside still count as queued in the figures and still hold up awaitDrained() until
    // failRefused() has counted them.
    for (Job& job : queue_) {
        refused_.push_back(std::move(job));
    }
    queue_.clear();
    refusal_ = std::move(why);
}

void RequestQueue::failRefused()
{
    std::deque<Job> failing;
    CallResult result = CallResult::notStarted({});
    {
        const std::lock_guard guard(lock_);
        if (refused_.empty()) {
            return;
        }
        // The whole list leaves under the lock, so two concurrent calls cannot fail the same job
        // twice.
        failing = std::move(refused_);
        refused_.clear();
        // reopen() may have cleared the reason since refuse(); the error is empty then.
        result.error = refusal_.value_or("");
        for (const Job& job : failing) {
            count(job, result);
        }
        notifyIfDrained();
    }
    for (Job& job : failing) {
        hand(job, result);
    }
}

void RequestQueue::reopen()
{
    const std::lock_guard guard(lock_);
    refusal_.reset();
}

void RequestQueue::stopTaking()
{
    const std::lock_guard guard(lock_);
    accepting_ = false;
}

bool RequestQueue::taking() const
{
    const std::lock_guard guard(lock_);
    return accepting_;
}

void RequestQueue::awaitDrained()
{
    std::unique_lock guard(lock_);
    // Tested under the lock that notifyIfDrained() is called with, so the last job cannot finish
    // unseen between the test and the wait.
    drained_.wait(guard, [this] { return queue_.empty() && refused_.empty() && running_ == 0; });
}

void RequestQueue::cancelQueued()
{
    std::deque<Job> cancelled;
    {
        const std::lock_guard guard(lock_);
        cancelled = std::move(queue_);
        queue_.clear();
        // Counted in one go before the first callback runs; a callback that asks for the figures
        // sees them all.
        for (const Job& job : cancelled) {
            count(job, CallResult::cancelled());
        }
    }
    for (Job& job : cancelled) {
        hand(job, CallResult::cancelled());
    }
}

void RequestQueue::stop(Clock::time_point graceEnd)
{
    const std::lock_guard guard(lock_);
    graceEnd_ = graceEnd;
    stopping_ = true;
}

bool RequestQueue::finished() const
{
    const std::lock_guard guard(lock_);
    // Both are needed: jobs still queued when the pool stops keep the slots serving until the
    // queue is empty.
    return stopping_ && queue_.empty();
}

RequestQueue::Clock::time_point RequestQueue::graceEnd() const
{
    const std::lock_guard guard(lock_);
    return graceEnd_;
}

void RequestQueue::addFigures(PoolFigures& figures) const
{
    std::vector<std::chrono::microseconds> latencies;
    {
        const std::lock_guard guard(lock_);
        figures.replied = counts_.replied;
        figures.workerEnded = counts_.workerEnded;
        figures.timedOut = counts_.timedOut;
        figures.notStarted = counts_.notStarted;
        figures.cancelled = counts_.cancelled;
        figures.poolFailed = counts_.poolFailed;
        figures.connectionLost = counts_.connectionLost;
        figures.tooLarge = counts_.tooLarge;
        figures.unanswered = counts_.unanswered;
        figures.queued = queue_.size() + refused_.size();
        figures.running = running_;
        latencies = latencies_.snapshot();
    }
    std::sort(latencies.begin(), latencies.end());
    figures.latencyMedian = percentile(latencies, 0.5);
    figures.latency90 = percentile(latencies, 0.9);
    figures.latency99 = percentile(latencies, 0.99);
    figures.latencyMax = percentile(latencies, 1.0);
}

void RequestQueue::hand(Job& job, CallResult result) noexcept
{
    try {
        job.done(std::move(result));
    } catch (...) {
        // A callback must not throw; what it throws stops here, so that no
        // other request and no worker suffers for it.
    }
}

void RequestQueue::count(const Job& job, const CallResult& result)
{
    switch (result.kind) {
    case CallResult::Kind::Replied:
        ++counts_.replied;
        latencies_.add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - job.submitted));
        break;
    case CallResult::Kind::WorkerEnded:
        ++counts_.workerEnded;
        break;
    case CallResult::Kind::TimedOut:
        ++counts_.timedOut;
        break;
    case CallResult::Kind::NotStarted:
        ++counts_.notStarted;
        break;
    case CallResult::Kind::Cancelled:
        ++counts_.cancelled;
        break;
    case CallResult::Kind::StrayMessage:
        // Never a pool's result: the request goes to another worker.
        break;
    case CallResult::Kind::PoolFailed:
        ++counts_.poolFailed;
        break;
    case CallResult::Kind::ConnectionLost:
        ++counts_.connectionLost;
        break;
    case CallResult::Kind::TooLarge:
        ++counts_.tooLarge;
        break;
    case CallResult::Kind::Unanswered:
        ++counts_.unanswered;
        break;
    }
}

void RequestQueue::wakeOne()
{
    // One at a time, and none for a job a slot starting a worker will take.
    if (woken_ == nullptr && !waiters_.empty() && queue_.size() > starting_.size()) {
        woken_ = waiters_.back();
        waiters_.pop_back();
        woken_->signal();
    }
}

void RequestQueue::notifyIfDrained()
{
    if (queue_.empty() && refused_.empty() && running_ == 0) {
        drained_.notify_all();
    }
}

} // namespace worker::parent
