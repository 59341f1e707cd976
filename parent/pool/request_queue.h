#pragma once

#include "pool/latency_window.h"

#include <worker/call_result.h>
#include <worker/pool.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace worker::parent {

// A request from submit to its result.
struct Job {
    std::string request;
    std::function<void(CallResult)> done;
    std::chrono::steady_clock::time_point submitted;
    // The groups (by index) of the workers that ended on it before their
    // first reply.
    std::vector<std::size_t> failedOn;
};

// The pool's requests: those waiting for a worker, oldest first, and those
// being answered; the results they came to, counted; and whether the pool
// still takes requests. Results are handed over outside the lock, so a
// callback may submit again. Every member may be called from any thread.
class RequestQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Queues the job, or hands it Cancelled at once once the pool has
    // stopped taking requests.
    void submit(Job job);
    // The oldest job; with `wait`, once there is one or the pool is
    // stopping.
    std::optional<Job> take(bool wait);
    // A taken job back to the front, for another worker; false (the job
    // stays the caller's) once the pool is stopping, when the threads that
    // would take it may have ended.
    bool putBack(Job& job);
    // Counts a taken job's result and hands it over.
    void deliver(Job& job, CallResult result);

    // Later submits are cancelled.
    void stopTaking();
    bool taking() const;
    // Until every queued and taken job has come to its result.
    void awaitDrained();
    // Cancels every queued job.
    void cancelQueued();
    // The threads end once nothing is queued; the workers they leave have
    // until `graceEnd` to end.
    void stop(Clock::time_point graceEnd);
    // Until the delay has passed or the pool stops taking requests (a
    // shutdown does not wait: what is queued is finished or failed the
    // faster).
    void pause(std::chrono::milliseconds delay);
    // Stopping, and nothing left queued.
    bool finished() const;
    Clock::time_point graceEnd() const;

    // The figures of the requests: the results by kind, queued, running and
    // the latencies; the rest is left as it is.
    void addFigures(PoolFigures& figures) const;

private:
    mutable std::mutex lock_;
    std::condition_variable work_;    // a job was queued, or the pool is stopping
    std::condition_variable drained_; // the last job came to its result
    std::condition_variable closing_; // the pool stopped taking requests
    std::deque<Job> queue_;
    bool accepting_ = true;
    bool stopping_ = false;
    Clock::time_point graceEnd_;
    std::size_t running_ = 0;
    PoolFigures counts_; // the results by kind
    LatencyWindow latencies_;
};

} // namespace worker::parent
