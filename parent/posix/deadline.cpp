/*
 * Fixes a time-out as one moment on the steady clock and waits on descriptors against it. Each
 * wait asks again how much is left, so several waits sharing one Deadline share one budget.
 */
#include "posix/deadline.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <system_error>

namespace worker::parent {

Deadline::Deadline(std::chrono::milliseconds timeout)
{
    const auto now = Clock::now();
    // Longer than the clock can count counts as no deadline.
    if (timeout < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
        end_ = now + timeout;
    }
}

std::chrono::milliseconds Deadline::left() const
{
    if (!end_) {
        return forever;
    }
    // Rounded up, so 0.3 ms left gives 1 and not a zero that would look like a passed deadline.
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(*end_ - Clock::now()));
}

int Deadline::pollTimeout() const
{
    return end_ ? static_cast<int>(std::min<long long>(left().count(), INT_MAX)) : -1;
}

bool waitUntilReady(int fd, short events, const Deadline& deadline)
{
    for (;;) {
        pollfd ready{fd, events, 0};
        const int n = ::poll(&ready, 1, deadline.pollTimeout());
        if (n >= 0) {
            // A hang-up or error on the descriptor counts as ready too, whatever was asked for;
            // the caller's next read or write meets it.
            return n > 0;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
    }
}

void awaitReady(int fd, short events, const Deadline& deadline, const char* what)
{
    if (!waitUntilReady(fd, events, deadline)) {
        throw Timeout(what);
    }
}

} // namespace worker::parent
