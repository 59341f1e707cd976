#pragma once

#include <cstdint>

namespace worker {

// The pipe ends the parent named on the command line. Set once at start-up,
// before the Lua state exists; the worker never opens, closes or changes them.
extern std::int32_t readFd;
extern std::int32_t writeFd;

// A descriptor number as given on the command line: strtol rules in base 10
// (leading blanks and a sign accepted, parsing stops at the first non-digit,
// no digits gives 0), truncated to 32 bits. Nothing checks it.
std::int32_t parseDescriptor(const char* text);

} // namespace worker
