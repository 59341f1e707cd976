#pragma once

#include "pool/request_queue.h"
#include "pool/wakeup.h"

#include <worker/pool.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace worker::parent {

// The workers started alike: the pool's own, or one host's.
struct HostGroup {
    std::size_t workers;
    WorkerOptions worker;
    std::string launcher; // its words, for messages; empty for the pool's own
    std::size_t pipeline; // requests written to a worker ahead of its reply
};

// The pool's groups of workers and what became of their workers: start-up
// failures, each group's own run of them and the pause it calls for, and
// the workers replaced. While every slot waits out such a pause, the queue
// refuses requests (NotStarted, with the last failure's text), so that none
// waits for a worker that may never come. Every member may be called from
// any thread.
class HostGroups {
public:
    // Throws std::invalid_argument when the hosts have no worker, or come
    // with a memory limit.
    HostGroups(const PoolOptions& options, RequestQueue& queue);

    std::size_t size() const { return groups_.size(); }
    // Fixed once built.
    const HostGroup& operator[](std::size_t group) const { return groups_[group]; }

    // How long the group's next start waits: restartDelay after a start-up
    // failure, doubled after each further one in a row, up to
    // maxRestartDelay; none after a reply.
    std::chrono::milliseconds delayBeforeStart(std::size_t group) const;

    // A slot waits out its group's pause, or has done so and starts again.
    void pausing();
    void resumed();
    // A slot of the group with no worker waits for a request, and its
    // wakeup is signalled when the group fails to start a worker (so that
    // it takes its part in finding when one starts again); or no longer.
    void dormant(std::size_t group, Wakeup& wakeup);
    void awake(std::size_t group, Wakeup& wakeup);

    // A start-up failure: the start threw, or the worker ended before it
    // had answered or taken any request.
    void startFailed(std::size_t group, std::string why);
    // A worker of the group answered: its run of start-up failures ends.
    void replied(std::size_t group);
    // A worker replaced after it ended or was killed, after a message no
    // request asked for, or for recycling.
    void restarted();
    void strayed();
    // A worker can take requests from now on, or no longer.
    void workerUp();
    void workerGone();
    // A connection to a worker of the group found dead by its heartbeat.
    void connectionLost(std::size_t group);
    void recycled();

    // Whether a group not among `besides` is not failing to start now.
    bool oneServesBesides(const std::vector<std::size_t>& besides) const;

    // The figures of the workers: restarts, recycling, stray messages and
    // start-up failures, each host's too; the rest is left as it is.
    void addFigures(PoolFigures& figures) const;

private:
    const PoolOptions& options_;
    RequestQueue& queue_;
    std::vector<HostGroup> groups_;
    std::size_t slots_ = 0;
    mutable std::mutex lock_;           // taken before the queue's
    std::vector<HostFigures> failures_; // each group's
    std::size_t pausing_ = 0;
    std::size_t startFailures_ = 0;
    std::string lastStartFailure_;
    std::size_t restarts_ = 0;
    std::size_t recycled_ = 0;
    std::size_t strayMessages_ = 0;
    std::size_t workersUp_ = 0;
    std::vector<std::vector<Wakeup*>> dormant_; // each group's
};

} // namespace worker::parent
