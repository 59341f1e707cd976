#pragma once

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
};

// The pool's groups of workers and what became of their workers: start-up
// failures, each group's own run of them and the pause it calls for, and the
// workers replaced. Every member may be called from any thread.
class HostGroups {
public:
    // Throws std::invalid_argument when the hosts have no worker, or come
    // with a memory limit.
    explicit HostGroups(const PoolOptions& options);

    std::size_t size() const { return groups_.size(); }
    // Fixed once built.
    const HostGroup& operator[](std::size_t group) const { return groups_[group]; }

    // How long the group's next start waits: restartDelay after a start-up
    // failure, doubled after each further one in a row, up to
    // maxRestartDelay; none after a reply.
    std::chrono::milliseconds delayBeforeStart(std::size_t group) const;
    void noteStartFailure(std::size_t group, std::string why);
    // A worker of the group answered: its run of start-up failures ends.
    void noteReply(std::size_t group);
    // Whether a group not among `besides` is not failing to start now.
    bool oneServesBesides(const std::vector<std::size_t>& besides) const;

    // A worker replaced after it ended or was killed, or for recycling.
    void noteRestart();
    void noteRecycled();

    // The figures of the workers: restarts, recycling and start-up
    // failures, each host's too; the rest is left as it is.
    void addFigures(PoolFigures& figures) const;

private:
    const PoolOptions& options_;
    std::vector<HostGroup> groups_;
    mutable std::mutex lock_;
    std::vector<HostFigures> failures_; // each group's
    std::size_t startFailures_ = 0;
    std::string lastStartFailure_;
    std::size_t restarts_ = 0;
    std::size_t recycled_ = 0;
};

} // namespace worker::parent
