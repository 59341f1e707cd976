#pragma once

#include "fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace worker::fuzz {

// One frame as the parent means to send it.
struct StreamFrame {
    std::uint64_t start;   // offset of its header in the stream
    std::uint32_t length;  // the body length its header claims
    std::uint64_t present; // how much of it, header included, the stream holds

    std::uint64_t end() const noexcept { return start + 4 + length; }
    bool whole() const noexcept { return start + present == end(); }
};

// The bytes a fuzz input asks the parent to send: frames of every size class,
// lengths too large for a string among them, the last one possibly cut short.
// Body bytes follow a pattern of their offset in the stream, so a message
// torn, shifted or taken from the wrong frame cannot pass for the right one.
class FrameStream {
public:
    explicit FrameStream(FuzzInput& input);

    std::uint64_t size() const noexcept { return size_; }
    const std::vector<StreamFrame>& frames() const noexcept { return frames_; }

    // The frame that the byte at `offset` belongs to, or null at the end.
    const StreamFrame* frameAt(std::uint64_t offset) const noexcept;

    // Copies the stream's bytes from `offset` on. Bodies of frames too large
    // for a string are only ever discarded, so their bytes are left unwritten:
    // delivering gigabytes of them stays cheap.
    void deliver(std::uint64_t offset, char* into, std::size_t size) const;

    // Whether `bytes` are the stream's bytes from `offset` on.
    bool holds(std::uint64_t offset, std::string_view bytes) const;

private:
    std::vector<StreamFrame> frames_;
    std::uint64_t size_ = 0;
};

} // namespace worker::fuzz
