#pragma once

#include "posix/io.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace worker::parent {

// Takes the frames a worker writes off the parent's end of its pipe, holding
// each message once. A short frame is cut out of a read buffer of constant
// size; a frame too long for that buffer is read straight into a string of
// its own, which is the message handed out. That string's room is claimed
// when the header arrives, but its pages are touched only as the bytes do.
class FrameReceiver {
public:
    // Frames whose header claims more than `maxMessage` bytes are refused.
    explicit FrameReceiver(std::uint64_t maxMessage);

    // The next message that has wholly arrived; nothing until one has.
    // Throws MessageTooLarge for a frame over the limit, before any of its
    // body is taken out of the buffer.
    std::optional<std::string> next();
    // One read from `fd` into the frame at hand.
    IoResult readFrom(int fd);
    // The bytes held of frames not yet taken.
    std::size_t held() const noexcept;
    bool empty() const noexcept { return held() == 0; }
    // Drops what is held.
    void clear() noexcept;

private:
    std::uint64_t maxMessage_;
    std::string buffer_;
    std::size_t start_ = 0; // the first byte not yet taken
    std::size_t end_ = 0;   // past the last byte read
    // A frame too long for the buffer: its length, and its body so far.
    std::optional<std::uint32_t> longLength_;
    std::string longBody_;
};

} // namespace worker::parent
