#pragma once

#include "pool/host_groups.h"
#include "pool/request_queue.h"
#include "remote/launcher_errors.h"

#include <worker/caller.h>
#include <worker/pool.h>

#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace worker::parent {

// One worker's place in the pool, served by a thread of its own: it keeps a
// worker of its group there, takes the oldest queued request, sends it and
// delivers its result, and replaces the worker when it ends, hangs or is
// due to be recycled.
class Slot {
public:
    Slot(const PoolOptions& options, RequestQueue& queue, HostGroups& groups, std::size_t group);
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The thread's work, until the pool stops and nothing is queued. With
    // `firstStart`, the worker is started before anything else and the
    // start's outcome reported there; the thread ends at once if it failed.
    void serve(std::promise<void>* firstStart) noexcept;
    // From another thread: kills the worker there is, so that a request
    // running on it ends, Cancelled.
    void killForShutdown();

private:
    void serveRequests();
    // Gives the slot a worker, after the pause that start-up failures call
    // for; false once the pool is stopping and nothing is left to do.
    bool startWorker();
    // Starts a worker in the slot; the failure's text when it cannot.
    std::optional<std::string> tryStart();
    // A new worker; throws std::system_error when it cannot start.
    std::unique_ptr<Caller> startCaller();
    void replaceWorker(std::unique_ptr<Caller> next);
    // Updates the worker's standing after a call, replacing it when needed;
    // may turn the result into Cancelled. True when it was a start-up
    // failure.
    bool afterCall(CallResult& result);
    // Whether the job goes back to the queue after a start-up failure
    // rather than failing; if so, it is queued again.
    bool retryElsewhere(Job& job);
    bool recycleDue() const;

    const PoolOptions& options_;
    RequestQueue& queue_;
    HostGroups& groups_;
    const std::size_t group_;
    // The thread alone replaces the worker, under the lock, so that shutdown
    // can kill whichever worker is there.
    std::mutex lock_;
    std::unique_ptr<Caller> caller_;
    bool killedByShutdown_ = false;
    std::shared_ptr<LastErrorLine> lastError_; // of the current worker, when remote
    std::size_t replies_ = 0;                  // by the current worker
};

} // namespace worker::parent
