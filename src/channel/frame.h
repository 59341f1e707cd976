#pragma once

#include <cstddef>
#include <cstdint>

namespace worker {

// A frame is a 4-byte body length in host byte order, then the body. Frames
// follow each other with nothing in between, in both directions.
constexpr std::size_t frameHeaderSize = sizeof(std::uint32_t);

// The longest string LuaJIT can hold; a longer body cannot reach the script.
constexpr std::uint32_t largestMessage = 0x7ffffeff;

} // namespace worker
