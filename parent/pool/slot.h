#pragma once

#include "call_session.h"
#include "pool/host_groups.h"
#include "pool/request_queue.h"
#include "pool/retiring_workers.h"
#include "pool/wakeup.h"
#include "posix/deadline.h"
#include "remote/launcher_errors.h"

#include <worker/pool.h>

#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace worker::parent {

// One worker's place in the pool, served by a thread of its own: it starts
// its first local worker when a request waits for one (or while the group
// is failing to start one), a remote one at once, and a new one whenever
// that one has gone; it takes the oldest queued requests, up to the
// group's pipeline, writes them while it delivers their results in order,
// and replaces the worker when it ends, strays, hangs or is due to be
// recycled. While it has no request, it waits for one and for its worker
// at once, so a worker that ends or sends a message while idle is seen
// then, not by the next request.
//
// How a worker leaves decides what its requests and its group are told:
// - it answered: each reply is delivered as it comes; a worker due to be
//   recycled then ends in the background (RetiringWorkers);
// - it ended or strayed without reading the request it was to answer (or
//   while idle): its requests go back to the queue's front; a worker that
//   had not answered yet failed to start, one that had is restarted;
// - it read the request and ended, or passed the deadline: that request
//   fails with that, those written behind it that it read fail Unanswered
//   (or go back once, when requests are safe to retry), those it never
//   read go back, and the worker is restarted;
// - its remote connection went silent: the requests fail ConnectionLost,
//   or, when requests are safe to retry, go to another host's worker, if
//   one serves.
// A remote worker gets no request until its far end has said it is up; one
// that ends first, or is not up by the start deadline, failed to start.
class Slot {
public:
    Slot(const PoolOptions& options, RequestQueue& queue, HostGroups& groups, RetiringWorkers& retiring,
        std::size_t group);
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The thread's work, until the pool stops and nothing is queued; no
    // exception leaves it: one turns into the failure of the request in
    // hand (PoolFailed) and the worker's replacement. With `firstStart`,
    // the worker is started before anything else and the start's outcome
    // reported there; the thread ends at once if it failed.
    void serve(std::promise<void>* firstStart) noexcept;
    // From another thread: sends the worker there is SIGKILL, so that a
    // request running on it ends, Cancelled, and the slot starts no other;
    // the slot's thread reaps it.
    void killForShutdown() noexcept;
    // From another thread: ends the slot's wait for work or out a pause.
    void wake() noexcept { wakeup_.signal(); }

private:
    // One turn of the loop; false once the pool has stopped and nothing is
    // left to do.
    bool turn();
    // Whether the slot, which has no worker, should start one: a request
    // waits, or its group is failing to start workers. When not, it has
    // waited for either, or for the pool to stop.
    bool demanded();
    // Starts a worker, after the pause start-up failures call for.
    void startWorker();
    // The worker; throws when it cannot start.
    void startSession();
    // Until `delay` has passed or the pool stops taking requests.
    void pause(std::chrono::milliseconds delay);
    // Until the remote worker's far end is up, it fails to start, or the
    // start deadline passes, which is a failure too.
    void awaitFarEnd();
    void failedToComeUp(std::string why);
    // Until a request may be waiting, or the idle worker has done something,
    // which is dealt with here.
    void awaitWork();
    // The idle worker's connection went silent.
    void lostIdle();
    // Sends the requests in hand and deals with the outcome.
    void run();
    // What becomes of the requests the worker left unanswered, the first
    // with `failure`, of which the last `unread` it never read.
    void failed(CallResult failure, std::size_t unread);
    // The worker left without a request of its own: it strayed or ended.
    void leftIdle(CallSession::Idle how);
    // Why a worker that ended so failed to start: the launcher's last line
    // for a remote worker that wrote one, or else the ending.
    std::string whyEnded(const ExitResult& ending) const;
    // The remote worker's launcher's last line on standard error, if seen.
    std::string lastLine() const;
    std::unique_ptr<CallSession> takeWorker();
    bool killedByShutdown();
    // A request in hand (the first, by default) gets its result.
    void deliver(CallResult result, std::size_t at = 0);
    void putBack(std::deque<Job> jobs);
    void recover(const char* what) noexcept;
    bool recycleDue() const;

    const PoolOptions& options_;
    RequestQueue& queue_;
    HostGroups& groups_;
    RetiringWorkers& retiring_;
    const std::size_t group_;
    Wakeup wakeup_;
    // The thread alone replaces the worker, under the lock, so that
    // shutdown can kill whichever worker is there.
    std::mutex lock_;
    std::unique_ptr<CallSession> session_;
    bool killedByShutdown_ = false;
    bool up_ = false; // the worker there is counted among those up
    bool hadWorker_ = false;
    std::shared_ptr<LastErrorLine> lastError_; // of the current worker, when remote
    std::size_t replies_ = 0;                  // by the current worker
    std::optional<Deadline> upBy_;             // the current remote worker's start deadline
    std::deque<Job> batch_;                    // the requests in hand, in order
};

} // namespace worker::parent
