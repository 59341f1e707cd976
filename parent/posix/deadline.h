#pragma once

// The moment a time-out passes, and waiting for a descriptor until then.

#include <worker/timeout.h>

#include <chrono>
#include <optional>

namespace worker::parent {

// The moment a waiting call gives up; a time-out of `forever` has none.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout);

    // What is left, as poll takes it: -1 for no deadline, 0 once it passed.
    int pollTimeout() const;
    // What is left, as the library's waiting calls take it.
    std::chrono::milliseconds left() const;

    using Clock = std::chrono::steady_clock;
    // The moment itself, as wait_until takes it: the clock's last one for no
    // deadline.
    Clock::time_point when() const { return end_.value_or(Clock::time_point::max()); }

private:
    std::optional<Clock::time_point> end_;
};

// Waits until `fd` is ready for `events`; false when the deadline passes
// first. Throws std::system_error when poll fails.
bool waitUntilReady(int fd, short events, const Deadline& deadline);

// The same, throwing Timeout with `what` when the deadline passes first.
void awaitReady(int fd, short events, const Deadline& deadline, const char* what);

} // namespace worker::parent
