#include "pool/request_queue.h"

#include <algorithm>

namespace worker::parent {

void RequestQueue::submit(Job job)
{
    {
        const std::lock_guard guard(lock_);
        if (accepting_) {
            queue_.push_back(std::move(job));
            work_.notify_one();
            return;
        }
        ++counts_.cancelled;
    }
    job.done(CallResult::cancelled());
}

std::optional<Job> RequestQueue::take(bool wait)
{
    std::unique_lock guard(lock_);
    if (wait) {
        work_.wait(guard, [this] { return !queue_.empty() || stopping_; });
    }
    if (queue_.empty()) {
        return std::nullopt;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    return job;
}

bool RequestQueue::putBack(Job& job)
{
    const std::lock_guard guard(lock_);
    if (stopping_) {
        return false;
    }
    --running_;
    queue_.push_front(std::move(job));
    work_.notify_one();
    return true;
}

void RequestQueue::deliver(Job& job, CallResult result)
{
    {
        const std::lock_guard guard(lock_);
        if (--running_ == 0 && queue_.empty()) {
            drained_.notify_all();
        }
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
        }
    }
    job.done(std::move(result));
}

void RequestQueue::stopTaking()
{
    const std::lock_guard guard(lock_);
    accepting_ = false;
    closing_.notify_all();
}

bool RequestQueue::taking() const
{
    const std::lock_guard guard(lock_);
    return accepting_;
}

void RequestQueue::awaitDrained()
{
    std::unique_lock guard(lock_);
    drained_.wait(guard, [this] { return queue_.empty() && running_ == 0; });
}

void RequestQueue::cancelQueued()
{
    std::deque<Job> cancelled;
    {
        const std::lock_guard guard(lock_);
        cancelled = std::move(queue_);
        queue_.clear();
        counts_.cancelled += cancelled.size();
    }
    for (Job& job : cancelled) {
        job.done(CallResult::cancelled());
    }
}

void RequestQueue::stop(Clock::time_point graceEnd)
{
    const std::lock_guard guard(lock_);
    graceEnd_ = graceEnd;
    stopping_ = true;
    work_.notify_all();
}

void RequestQueue::pause(std::chrono::milliseconds delay)
{
    std::unique_lock guard(lock_);
    closing_.wait_for(guard, delay, [this] { return !accepting_; });
}

bool RequestQueue::finished() const
{
    const std::lock_guard guard(lock_);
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
        figures.queued = queue_.size();
        figures.running = running_;
        latencies = latencies_.snapshot();
    }
    std::sort(latencies.begin(), latencies.end());
    figures.latencyMedian = percentile(latencies, 0.5);
    figures.latency90 = percentile(latencies, 0.9);
    figures.latency99 = percentile(latencies, 0.99);
    figures.latencyMax = percentile(latencies, 1.0);
}

} // namespace worker::parent
