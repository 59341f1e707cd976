#pragma once

// Lengths of time as Python gives them, in seconds as floats, and as the
// library takes them.

#include <chrono>
#include <optional>

namespace worker::python {

// A time-out: None waits for ever; otherwise whole milliseconds, rounded up
// so that a short time-out still waits. Negative or NaN raises ValueError
// naming the keyword.
std::chrono::milliseconds timeoutFrom(std::optional<double> seconds, const char* name);

// A length of time that must be given: as timeoutFrom, without None.
std::chrono::milliseconds durationFrom(double seconds, const char* name);

double secondsOf(std::chrono::microseconds duration);

} // namespace worker::python
