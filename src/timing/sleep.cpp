#include "sleep.h"

#include <cerrno>
#include <ctime>

namespace worker {

void sleep(std::uint32_t milliseconds)
{
    if (milliseconds == 0) {
        return;
    }
    // To a deadline on the monotonic clock, so that however many signals
    // interrupt it, the sleep ends when the count is up; resuming with the
    // time left would add the timer slack at every interruption.
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {}
}

} // namespace worker
