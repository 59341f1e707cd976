#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace worker::parent {

// The value of a frame's length field for `body`.
inline std::uint32_t frameLength(std::string_view body)
{
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("a message is at most 4294967295 bytes long");
    }
    return static_cast<std::uint32_t>(body.size());
}

} // namespace worker::parent
