#pragma once

// The frame: what crosses both pipes between a parent and the worker. A frame
// is the body's length as a 4-byte unsigned integer in the host's byte order
// (both ends run on one machine), then the body. Frames follow each other
// with nothing in between, in both directions. This header is the frame
// format's only definition.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace worker {

inline constexpr std::size_t frameHeaderSize = sizeof(std::uint32_t);

// The longest body a script can receive: the longest string LuaJIT can make
// (2147483391 bytes). The worker discards a longer frame whole and raises
// "message too large" in the script.
inline constexpr std::uint32_t largestMessage = 0x7ffffeff;

using FrameHeader = std::array<unsigned char, frameHeaderSize>;

inline FrameHeader encodeHeader(std::uint32_t length) noexcept
{
    FrameHeader header;
    std::memcpy(header.data(), &length, frameHeaderSize);
    return header;
}

// The body length that `header` (frameHeaderSize bytes) carries.
inline std::uint32_t decodeHeader(const void* header) noexcept
{
    std::uint32_t length;
    std::memcpy(&length, header, frameHeaderSize);
    return length;
}

// The length field for a body of `size` bytes; throws std::length_error when
// the field cannot hold it.
inline std::uint32_t frameLength(std::size_t size)
{
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("a message is at most 4294967295 bytes long");
    }
    return static_cast<std::uint32_t>(size);
}

} // namespace worker
