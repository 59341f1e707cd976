#pragma once

#include "pool/latency_window.h"
#include "pool/wakeup.h"

#include <worker/call_result.h>
#include <worker/pool.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace worker::parent {

// A request from submit to its result.
struct Job {
    std::string request;
    std::function<void(CallResult)> done;
    std::chrono::steady_clock::time_point submitted;
    // The groups (by index) of the remote workers whose connections died
    // with it.
    std::vector<std::size_t> failedOn;
    // It went back to the queue once after a worker ended with it written
    // behind the request being answered.
    bool retried = false;
};

// The pool's requests: those waiting for a worker, oldest first, and those
// being answered; the results they came to, counted; whether the pool takes
// requests, and whether it can serve them. A slot with nothing to do waits
// on its Wakeup; a queued request wakes one such slot, and that one wakes the
// next once it has taken its share, so that a burst of submits wakes no more
// slots than it fills. Results are handed over outside the lock, so a
// callback may submit again. Every member may be called from any thread.
class RequestQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Queues the job, or hands it its result at once: Cancelled once the
    // pool has stopped taking requests, NotStarted while it is refusing
    // them.
    void submit(Job job);
    // The jobs, in their order, under one lock.
    void submit(std::vector<Job> jobs);
    // How many slots take jobs.
    void serveWith(std::size_t slots);
    // The oldest jobs, at most `most` and no more than this waiter's share
    // of those queued among the slots not busy with jobs taken before (the
    // waiter's own are done). When there is none,
    // `waiter` is signalled for the next one, until stopWaiting().
    std::deque<Job> take(Wakeup& waiter, std::size_t most);
    // Whether a job is queued. When there is none, `waiter`, a slot with no
    // worker, is signalled for the next one that no slot with a worker
    // waits for, until stopWaiting().
    bool awaitingWork(Wakeup& waiter);
    // `waiter` wants no job any more; a signal it was given for one goes on
    // to another waiter.
    void stopWaiting(Wakeup& waiter);
    // Taken jobs go back to the front in their order, for the next worker;
    // they get the result a queued one would instead once the pool is
    // stopping (Cancelled) or refusing requests (NotStarted).
    void putBack(std::deque<Job> jobs);
    // Counts a taken job's result and hands it over.
    void deliver(Job job, CallResult result);

    // No worker can serve: the queued jobs, and those submitted until
    // reopen(), are NotStarted with `why`. The queued ones get their
    // results from failRefused(), which may run outside the caller's locks.
    void refuse(std::string why);
    void failRefused();
    void reopen();

    // Later submits are cancelled.
    void stopTaking();
    bool taking() const;
    // Until every queued and taken job has come to its result.
    void awaitDrained();
    // Cancels every queued job.
    void cancelQueued();
    // The slots end once nothing is queued; the workers they leave have
    // until `graceEnd` to end.
    void stop(Clock::time_point graceEnd);
    // Stopping, and nothing left queued.
    bool finished() const;
    Clock::time_point graceEnd() const;

    // The figures of the requests: the results by kind, queued, running and
    // the latencies; the rest is left as it is.
    void addFigures(PoolFigures& figures) const;

private:
    // Outside the lock.
    static void hand(Job& job, CallResult result) noexcept;
    // Counts a result, under the lock.
    void count(const Job& job, const CallResult& result);
    // Queues the jobs, or hands each its result at once.
    void submitAll(std::span<Job> jobs);
    // Wakes a waiting slot, unless one is woken already: that one wakes the
    // next once it has taken its share.
    void wakeOne();
    // The waiter neither waits, nor starts, nor is busy or woken any more.
    void unlist(Wakeup& waiter);
    void notifyIfDrained();

    mutable std::mutex lock_;
    std::condition_variable drained_; // the last job came to its result
    std::deque<Job> queue_;
    std::vector<Wakeup*> waiters_; // the slots without a worker first
    std::vector<Wakeup*> busy_;    // slots with requests taken, not yet back for more
    std::vector<Wakeup*> starting_; // slots starting a worker for a job queued
    Wakeup* woken_ = nullptr;       // signalled for a job, not yet back
    std::size_t slots_ = 1;
    bool accepting_ = true;
    bool stopping_ = false;
    Clock::time_point graceEnd_;
    std::optional<std::string> refusal_;
    std::deque<Job> refused_; // to fail, outside the lock
    std::size_t running_ = 0;
    PoolFigures counts_; // the results by kind
    LatencyWindow latencies_;
};

} // namespace worker::parent
