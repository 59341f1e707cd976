#pragma once

namespace worker {

// os.realClock(): seconds on the monotonic clock, in whole milliseconds.
// Only differences between values mean anything.
double realClock();

} // namespace worker
