#pragma once

#include <cstddef>

namespace worker::run {

// How much worker-run reads from standard input at a time, and about how
// much it hands to standard output at a time: large enough that a stream of
// small messages costs few system calls, small enough to keep both
// directions moving.
constexpr std::size_t chunkSize = 64 * 1024;

} // namespace worker::run
