#pragma once

#include "posix/io.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace worker::parent {

// Takes the frames a worker writes off the parent's end of its pipe, holding
// each message once. A short frame is cut out of a read buffer of constant
// size; a frame too long for that buffer is read straight into a string of
// its own, which is the message handed out. That string's room is claimed
// when the header arrives, but its pages are touched only as the bytes do.
// Or, for a parent that passes frames on as they are, the bytes of the
// frames are handed out as they arrive, and never a frame whole: a parent
// uses next() or pass() on a stream, not both.
class FrameReceiver {
public:
    // Frames whose header claims more than `maxMessage` bytes are refused.
    explicit FrameReceiver(std::uint64_t maxMessage);

    // The next message that has wholly arrived; nothing until one has.
    // Throws MessageTooLarge for a frame over the limit, before any of its
    // body is taken out of the buffer.
    std::optional<std::string> next();
    // The bytes read and not yet taken, up to the header of a frame not yet
    // wholly read: whole headers, and bodies as far as they have arrived.
    // Valid until the next read. Throws MessageTooLarge instead of handing
    // out the header of a frame over the limit.
    std::string_view pass();
    // Drops a header of `length` with no body, if one is next and no frame
    // has been begun; true when it was.
    bool dropBodiless(std::uint32_t length);
    // One read from `fd` into the frame at hand.
    IoResult readFrom(int fd);
    // The bytes held of frames not yet taken.
    std::size_t held() const noexcept;
    // No frame has been begun and not finished.
    bool empty() const noexcept { return held() == 0 && passing_ == 0; }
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
    // Bytes of the body at hand that pass() has yet to hand out.
    std::uint64_t passing_ = 0;
};

} // namespace worker::parent
