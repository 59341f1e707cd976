/*
 * Reads the steady clock and drops fractions of a millisecond before converting to seconds: 1234.9
 * ms gives 1.234.
 */
#include "real_clock.h"

#include <chrono>

namespace worker {

double realClock()
{
    const auto sinceOrigin = std::chrono::steady_clock::now().time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceOrigin).count();
    return static_cast<double>(milliseconds) / 1000.0;
}

} // namespace worker
