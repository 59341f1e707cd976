#pragma once

#include <cstdint>

namespace worker {

// sleep(ms): suspends the whole worker for `ms` milliseconds; a signal
// does not cut the sleep short.
void sleep(std::uint32_t milliseconds);

} // namespace worker
