#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace worker::soak {

// The messages of a soak round. Each is a function of the round's seed and
// its index, so the sender and the checker make the same bytes on their own.
// Sizes run from 0 to `largest`: mostly small, some of a pipe's size and
// some of megabytes.
class SoakFrames {
public:
    SoakFrames(std::uint64_t seed, std::size_t largest)
        : seed_(seed)
        , largest_(largest)
    {
    }

    std::string body(std::size_t index) const;

private:
    std::uint64_t seed_;
    std::size_t largest_;
};

} // namespace worker::soak
