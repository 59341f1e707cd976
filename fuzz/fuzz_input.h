#pragma once

#include <cstddef>
#include <cstdint>

namespace worker::fuzz {

// The fuzzer's bytes, taken from the front. Once they are used up every
// value reads as zero, so any input, even an empty one, describes a run.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : data_(data)
        , left_(size)
    {
    }

    bool empty() const noexcept { return left_ == 0; }

    std::uint8_t byte() noexcept
    {
        if (left_ == 0) {
            return 0;
        }
        --left_;
        return *data_++;
    }

    // Four bytes, little-endian.
    std::uint32_t word() noexcept
    {
        std::uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            value |= std::uint32_t{byte()} << shift;
        }
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t left_;
};

} // namespace worker::fuzz
