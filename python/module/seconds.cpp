/*
 * Converts between Python's float seconds and the library's chrono durations, with out-of-range
 * input refused or capped.
 */
#include "seconds.h"

#include <worker/timeout.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace worker::python {

std::chrono::milliseconds timeoutFrom(std::optional<double> seconds, const char* name)
{
    if (!seconds) {
        return parent::forever;
    }
    return durationFrom(*seconds, name);
}

std::chrono::milliseconds durationFrom(double seconds, const char* name)
{
    // Negated so that NaN, which fails every ordered comparison, is refused too.
    if (!(seconds >= 0)) {
        throw std::invalid_argument(std::string(name) + " must be a number of seconds, 0 or more");
    }
    // 0.0001 seconds is 0.1 milliseconds and becomes 1.
    const double milliseconds = std::ceil(seconds * 1000);
    // Past what the library counts, it is for ever.
    if (milliseconds >= static_cast<double>(parent::forever.count())) {
        return parent::forever;
    }
    // The cap above keeps this cast within range, infinity included.
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

double secondsOf(std::chrono::microseconds duration)
{
    return std::chrono::duration<double>(duration).count();
}

} // namespace worker::python
