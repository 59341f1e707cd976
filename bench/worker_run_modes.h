#pragma once

#include "samples.h"

#include <cstdint>

namespace worker::bench {

// Seconds for worker-run to carry one message of `size` bytes to the echo
// script and back, in lines mode (first) and in raw mode: what cutting the
// input into lines costs beside cutting it into frames. The two modes take
// turns, `rounds` times each.
Samples workerRunModes(std::uint32_t size, int rounds);

} // namespace worker::bench
