#pragma once

// Hands a pool's results to their Python futures from one thread of its
// own. The pool's threads only queue each result and go back to their
// workers; none of them waits for the GIL, which the settler takes once for
// every batch that has gathered meanwhile.

#include "held_object.h"

#include <worker/call_result.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace worker::python {

class Settler {
public:
    Settler();
    Settler(const Settler&) = delete;
    Settler& operator=(const Settler&) = delete;
    // Without the GIL: settles what is queued, then ends the thread.
    ~Settler();

    // From any thread, with or without the GIL: `future` gets `result`
    // soon, on the settler's thread.
    void settle(SharedObject future, parent::CallResult result);
    // Without the GIL: returns once every result queued so far is settled.
    void awaitSettled();

private:
    void run();

    using Settling = std::pair<SharedObject, parent::CallResult>;
    std::mutex lock_;
    std::condition_variable queued_;
    std::condition_variable settled_;
    std::vector<Settling> pending_;
    bool settling_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace worker::python
