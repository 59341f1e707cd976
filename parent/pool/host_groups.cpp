/*
 * Sorts the pool's workers into groups by how they are started and keeps, under one mutex, the
 * counts of what becomes of them. The constructor settles the groups, which do not change
 * afterwards. Slots then report failures, replies and pauses by group index, and the length of a
 * group's run of failures sets its next delay. Once all slots are pausing at the same time the
 * queue is told to refuse requests, and the first slot to resume opens it again.
 */
#include "pool/host_groups.h"

#include <algorithm>
#include <stdexcept>

namespace worker::parent {
namespace {

// From the benchmark program's figures: past 32 requests ahead a local
// worker gains nothing, while a remote one's longer round trip needs more
// to keep it busy. A confined script is not trusted to answer each message
// with one, which only one request at a time can check.
std::size_t chosenPipeline(const WorkerOptions& worker)
{
    if (worker.controls.confinement.any()) {
        return 1;
    }
    return worker.remote ? 64 : 32;
}

} // namespace

// Both arguments are kept by reference and must outlive this object; Pool::State declares them
// before its groups for that.
HostGroups::HostGroups(const PoolOptions& options, RequestQueue& queue)
    : options_(options)
    , queue_(queue)
{
    if (options.hosts.empty()) {
        // Even with workers at 0 the pool gets one. The pipeline of 1, here and for hosts, is
        // overwritten below.
        groups_.push_back({std::max<std::size_t>(options.workers, 1), options.worker, {}, 1});
    }
    for (const PoolHost& host : options.hosts) {
        HostGroup group{host.workers, options.worker, {}, 1};
        group.worker.prefix = host.launcher;
        // Every host's group thus counts as remote, which chosenPipeline relies on below; remote
        // settings already given are kept.
        if (!group.worker.remote) {
            group.worker.remote = RemoteWorker{};
        }
        if (host.kind != LauncherKind::Guess) {
            group.worker.remote->launcher = host.kind;
        }
        for (const std::string& word : host.launcher) {
            group.launcher += (group.launcher.empty() ? "" : " ") + word;
        }
        groups_.push_back(std::move(group));
    }
    // One host with 0 workers is fine beside another that has some. With no slot at all, the count
    // in pausing() could never match and requests would not be refused.
    if (!options.hosts.empty()
        && std::all_of(groups_.begin(), groups_.end(), [](const HostGroup& group) { return group.workers == 0; })) {
        throw std::invalid_argument("a pool's hosts have no workers");
    }
    // VmRSS of a remote worker's process is its launcher's.
    if (!options.hosts.empty() && options.memoryLimitKiB > 0) {
        throw std::invalid_argument(
            "memoryLimitKiB does not go with hosts: it would measure the launcher, not the remote worker");
    }
    for (HostGroup& group : groups_) {
        if (group.worker.remote) {
            group.worker.remote->heartbeat = options.heartbeat;
        }
        group.pipeline = options.pipeline > 0 ? options.pipeline : chosenPipeline(group.worker);
    }
    failures_.resize(groups_.size());
    dormant_.resize(groups_.size());
    for (const HostGroup& group : groups_) {
        slots_ += group.workers;
    }
    queue_.serveWith(slots_);
}

std::chrono::milliseconds HostGroups::delayBeforeStart(std::size_t group) const
{
    const std::lock_guard guard(lock_);
    const std::size_t failures = failures_[group].startFailuresInARow;
    if (failures == 0) {
        return std::chrono::milliseconds(0);
    }
    // The cap keeps the shift within 64 bits however long the run. With a restartDelay of 100 ms,
    // the fourth failure in a row gives 3 doublings, so 800 ms unless maxRestartDelay is less.
    const auto doublings = std::min<std::size_t>(failures - 1, 30);
    return std::min(options_.maxRestartDelay, std::chrono::milliseconds(options_.restartDelay * (1LL << doublings)));
}

void HostGroups::pausing()
{
    {
        const std::lock_guard guard(lock_);
        // Counting and refusing share one lock, so a resumed() on another thread cannot reopen the
        // queue between them.
        if (++pausing_ == slots_) {
            queue_.refuse(lastStartFailure_);
        }
    }
    // Called with the mutex released, since it is not recursive and anything run from here that
    // came back to this class would deadlock.
    queue_.failRefused();
}

void HostGroups::resumed()
{
    const std::lock_guard guard(lock_);
    // Unsigned, so each call must pair with an earlier pausing().
    --pausing_;
    queue_.reopen();
}

void HostGroups::dormant(std::size_t group, Wakeup& wakeup)
{
    const std::lock_guard guard(lock_);
    // Only the pointer is kept: the wakeup must live until awake() has returned, after which
    // startFailed() can no longer signal it.
    dormant_[group].push_back(&wakeup);
}

void HostGroups::awake(std::size_t group, Wakeup& wakeup)
{
    const std::lock_guard guard(lock_);
    std::erase(dormant_[group], &wakeup);
}

void HostGroups::startFailed(std::size_t group, std::string why)
{
    const std::lock_guard guard(lock_);
    for (Wakeup* wakeup : dormant_[group]) {
        wakeup->signal();
    }
    ++startFailures_;
    ++failures_[group].startFailures;
    ++failures_[group].startFailuresInARow;
    // Copied before the next line moves the text away.
    lastStartFailure_ = why;
    failures_[group].lastStartFailure = std::move(why);
}

void HostGroups::replied(std::size_t group)
{
    const std::lock_guard guard(lock_);
    // Only the run ends; the totals and the last failure's text stay for the figures.
    failures_[group].startFailuresInARow = 0;
}

void HostGroups::restarted()
{
    const std::lock_guard guard(lock_);
    ++restarts_;
}

void HostGroups::strayed()
{
    const std::lock_guard guard(lock_);
    ++strayMessages_;
}

void HostGroups::workerUp()
{
    const std::lock_guard guard(lock_);
    ++workersUp_;
}

void HostGroups::workerGone()
{
    const std::lock_guard guard(lock_);
    --workersUp_;
}

void HostGroups::connectionLost(std::size_t group)
{
    const std::lock_guard guard(lock_);
    ++failures_[group].connectionsLost;
}

void HostGroups::recycled()
{
    const std::lock_guard guard(lock_);
    ++recycled_;
}

bool HostGroups::oneServesBesides(const std::vector<std::size_t>& besides) const
{
    const std::lock_guard guard(lock_);
    for (std::size_t group = 0; group < groups_.size(); ++group) {
        // A group that has not started a worker yet also has a run of 0 and counts as serving.
        if (groups_[group].workers > 0 && failures_[group].startFailuresInARow == 0
            && std::find(besides.begin(), besides.end(), group) == besides.end()) {
            return true;
        }
    }
    return false;
}

void HostGroups::addFigures(PoolFigures& figures) const
{
    const std::lock_guard guard(lock_);
    figures.restarts = restarts_;
    figures.recycled = recycled_;
    figures.strayMessages = strayMessages_;
    figures.workersUp = workersUp_;
    figures.startFailures = startFailures_;
    figures.lastStartFailure = lastStartFailure_;
    for (const HostFigures& group : failures_) {
        // The pool's run is its worst group's, not the sum: runs of 2 and 5 give 5.
        figures.startFailuresInARow = std::max(figures.startFailuresInARow, group.startFailuresInARow);
    }
    if (!options_.hosts.empty()) {
        figures.hosts = failures_;
    }
}

} // namespace worker::parent
