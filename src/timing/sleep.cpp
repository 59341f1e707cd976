#include "sleep.h"

#include <cerrno>
#include <ctime>

namespace worker {

void sleep(std::uint32_t milliseconds)
{
    if (milliseconds == 0) {
        return;
    }
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // After a signal, nanosleep has written back the time still to go.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

} // namespace worker
