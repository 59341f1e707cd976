/*
 * Completes Python futures on one thread of its own. settle only queues a future with its result,
 * and run swaps out the whole queue and delivers that batch under a single hold of the GIL.
 * awaitSettled waits until nothing is queued or being delivered.
 */
#include "settler.h"

#include "errors.h"

namespace worker::python {
namespace {

// The reply, or the exception of the result's kind. With the GIL; what the
// future's callbacks raise is unraisable.
void give(const py::object& future, const parent::CallResult& result)
{
    try {
        if (result.ok()) {
            future.attr("set_result")(py::bytes(result.reply));
        } else {
            future.attr("set_exception")(failureOf(result));
        }
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable(future);
    }
}

} // namespace

Settler::Settler()
    : thread_([this] { run(); })
{
}

Settler::~Settler()
{
    {
        const std::lock_guard guard(lock_);
        stopping_ = true;
    }
    queued_.notify_one();
    // run still delivers what is queued before it returns, and needs the GIL for that, so a caller
    // holding the GIL here could wait for ever.
    thread_.join();
}

void Settler::settle(SharedObject future, parent::CallResult result)
{
    bool first = false;
    {
        const std::lock_guard guard(lock_);
        first = pending_.empty();
        pending_.emplace_back(std::move(future), std::move(result));
    }
    if (first) {
        // Only the first entry needs a wake-up; the same swap takes those added behind it.
        queued_.notify_one();
    }
}

void Settler::awaitSettled()
{
    std::unique_lock guard(lock_);
    settled_.wait(guard, [this] { return pending_.empty() && !settling_; });
}

void Settler::run()
{
    std::vector<Settling> batch;
    for (;;) {
        {
            std::unique_lock guard(lock_);
            settling_ = false;
            if (pending_.empty()) {
                settled_.notify_all();
            }
            queued_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) {
                return;
            }
            batch.swap(pending_);
            // Set under the same lock as the swap, so that awaitSettled cannot see an empty queue
            // while a batch is undelivered.
            settling_ = true;
        }
        {
            const py::gil_scoped_acquire gil;
            for (auto& [future, result] : batch) {
                give(future->take(), result);
            }
            batch.clear();
        }
    }
}

} // namespace worker::python
