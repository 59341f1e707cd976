/*
 * Makes a message from nothing but the seed, the index and the largest size, so two callers with
 * equal values get equal bytes without sharing state.
 */
#include "soak_frames.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace worker::soak {

std::string SoakFrames::body(std::size_t index) const
{
    std::mt19937_64 random(seed_ ^ (0x9e3779b97f4a7c15 * (index + 1)));
    const auto upTo = [&](std::size_t most) { return std::uniform_int_distribution<std::size_t>(0, most)(random); };
    const std::size_t kind = upTo(99);
    // About 30% reach at most 16 bytes, 30% at most 4 KiB, 25% at most 256 KiB and 15% up to
    // largest_, which caps each class.
    const std::size_t size = kind < 30 ? upTo(std::min<std::size_t>(16, largest_))
        : kind < 60                    ? upTo(std::min<std::size_t>(4096, largest_))
        : kind < 85                    ? upTo(std::min<std::size_t>(256 << 10, largest_))
                                       : upTo(largest_);
    // splitmix64 for the bytes themselves: megabytes of them per message.
    std::string bytes(size, '\0');
    std::uint64_t state = random();
    for (std::size_t at = 0; at < size; at += 8) {
        std::uint64_t word = (state += 0x9e3779b97f4a7c15);
        word = (word ^ (word >> 30)) * 0xbf58476d1ce4e5b9;
        word = (word ^ (word >> 27)) * 0x94d049bb133111eb;
        word ^= word >> 31;
        // The last word may be cut: 13 bytes take 8, then 5.
        std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    return bytes;
}

} // namespace worker::soak
