/*
 * Ends workers in the background: retire() queues one with its due time and wakes the thread,
 * which loops in reapSome(), polling for workers that exit or fall due. The lock guards the list
 * and the finish deadline, while killing and reaping happen outside it. finish() sets the
 * deadline, joins the thread and clears what is left.
 */
#include "pool/retiring_workers.h"

#include "posix/deadline.h"

#include <algorithm>
#include <poll.h>

namespace worker::parent {

RetiringWorkers::~RetiringWorkers()
{
    finish(Clock::now());
}

void RetiringWorkers::retire(std::unique_ptr<CallSession> worker, std::chrono::milliseconds grace)
{
    worker->closeInput();
    const auto now = Clock::now();
    // Compared before adding, because a very long grace would overflow the clock; it becomes the
    // latest time point instead.
    const auto until = grace < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
        ? now + grace
        : Clock::time_point::max();
    const std::lock_guard guard(lock_);
    retiring_.push_back({std::move(worker), until});
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
    wakeup_.signal();
}

void RetiringWorkers::finish(Clock::time_point deadline) noexcept
{
    {
        const std::lock_guard guard(lock_);
        finishBy_ = deadline;
        wakeup_.signal();
    }
    // After the join no other thread uses the list, so it is cleared without the lock.
    if (thread_.joinable()) {
        thread_.join();
    }
    // Destroying a worker kills and reaps it.
    retiring_.clear();
}

void RetiringWorkers::run() noexcept
{
    std::vector<pollfd> ready;
    for (;;) {
        try {
            if (!reapSome(ready)) {
                return;
            }
        } catch (...) {
            // No memory for the lists: the workers are ended now rather
            // than waited for.
            std::vector<Retiring> ending;
            {
                const std::lock_guard guard(lock_);
                ending = std::move(retiring_);
                retiring_.clear();
            }
            // These entries belong to workers already gone; kept, they would be matched with
            // workers that retire later.
            ready.clear();
        }
    }
}

bool RetiringWorkers::reapSome(std::vector<pollfd>& ready)
{
    // The workers that ended, or whose time is up, leave the list here; they
    // are reaped outside the lock.
    std::vector<std::unique_ptr<CallSession>> leaving;
    std::optional<Clock::time_point> next;
    {
        const std::lock_guard guard(lock_);
        const auto now = Clock::now();
        for (std::size_t i = 0; i < retiring_.size();) {
            Retiring& retiring = retiring_[i];
            const auto until = finishBy_ ? std::min(retiring.until, *finishBy_) : retiring.until;
            // Entry 0 is the wakeup, so worker 0 has entry 1. A worker that came since the last
            // poll has no entry yet.
            const bool ended = i + 1 < ready.size() && ready[i + 1].revents != 0;
            if (ended || until <= now) {
                leaving.push_back(std::move(retiring.worker));
                retiring_.erase(retiring_.begin() + static_cast<std::ptrdiff_t>(i));
                ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(i + 1));
            } else {
                next = next ? std::min(*next, until) : until;
                ++i;
            }
        }
        if (finishBy_ && retiring_.empty()) {
            return false;
        }
        ready.assign(1, {wakeup_.fd(), POLLIN, 0});
        for (const Retiring& retiring : retiring_) {
            ready.push_back({retiring.worker->pidFd(), POLLIN, 0});
        }
    }
    // Destroyed before the poll, so a worker whose time is up does not linger through the next
    // wait.
    leaving.clear();
    // Rounded up: 1.2 ms left waits 2 ms, where 1 ms would wake too early. With no worker left it
    // waits for the wakeup alone.
    const int timeout
        = next ? Deadline(std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now())).pollTimeout() : -1;
    if (::poll(ready.data(), ready.size(), timeout) < 0) {
        for (pollfd& fd : ready) {
            fd.revents = 0; // EINTR, or no memory: look again
        }
    }
    // A signal cleared here is not lost, since the next pass reads the list and the deadline
    // afresh.
    wakeup_.clear();
    return true;
}

} // namespace worker::parent
