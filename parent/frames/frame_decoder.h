#pragma once

// Frames (see <worker/frame.h>) as whole byte strings, for a parent that
// handles the bytes itself.

#include <worker/frame.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace worker::parent {

using worker::frameHeaderSize;

// The frame that carries `body`. Throws std::length_error for a body longer
// than 4294967295 bytes.
std::string encodeFrame(std::string_view body);

// Cuts a byte stream into frame bodies, however the stream was split.
class FrameDecoder {
public:
    void append(std::string_view bytes);
    // The next whole frame's body; nothing until all of it has been appended.
    std::optional<std::string> next();
    // Drops a header of `length` with no body at the front of what is held,
    // if one is there; true when it was.
    bool dropBodiless(std::uint32_t length);
    // No byte of an unfinished frame is held.
    bool empty() const noexcept { return held() == 0; }
    // The bytes of an unfinished frame held so far.
    std::size_t held() const noexcept { return bytes_.size() - start_; }

private:
    std::string bytes_;
    std::size_t start_ = 0; // where the first frame not yet taken begins
};

} // namespace worker::parent
