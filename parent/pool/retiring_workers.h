#pragma once

#include "call_session.h"
#include "pool/wakeup.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>
#include <vector>

namespace worker::parent {

// Workers taken out of service with their input closed, each given its
// grace period to end by itself and killed after it, on a thread of their
// own: so a worker's clean-up delays no reply and no other request. Every
// one is reaped by the time finish() returns.
class RetiringWorkers {
public:
    using Clock = std::chrono::steady_clock;

    RetiringWorkers() = default;
    RetiringWorkers(const RetiringWorkers&) = delete;
    RetiringWorkers& operator=(const RetiringWorkers&) = delete;
    // finish(now): kills and reaps what is left.
    ~RetiringWorkers();

    // Closes the worker's input and gives it `grace` from now to end. Throws
    // std::system_error when the thread cannot start; the worker is killed
    // then.
    void retire(std::unique_ptr<CallSession> worker, std::chrono::milliseconds grace);
    // Gives what is left until `deadline` at most, kills what has not ended
    // by then, reaps them all and stops the thread.
    void finish(Clock::time_point deadline) noexcept;

private:
    struct Retiring {
        std::unique_ptr<CallSession> worker;
        Clock::time_point until;
    };
    void run() noexcept;
    // Reaps the workers that ended and kills those whose time is up, then
    // waits for the next to end or be due; false once finish() has left
    // nothing to wait for. `ready` is the poll of the last wait.
    bool reapSome(std::vector<pollfd>& ready);

    std::mutex lock_;
    std::vector<Retiring> retiring_;
    std::optional<Clock::time_point> finishBy_;
    Wakeup wakeup_;      // a worker came, or finish() was called
    std::thread thread_; // started with the first worker
};

} // namespace worker::parent
