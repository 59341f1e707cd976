#include "frame_length.h"

#include <worker/parent.h>

#include <cstdint>
#include <cstring>

namespace worker::parent {

std::string encodeFrame(std::string_view body)
{
    const std::uint32_t length = frameLength(body);
    std::string frame(frameHeaderSize + body.size(), '\0');
    std::memcpy(frame.data(), &length, frameHeaderSize);
    std::memcpy(frame.data() + frameHeaderSize, body.data(), body.size());
    return frame;
}

void FrameDecoder::append(std::string_view bytes)
{
    // Frames already taken make room first, so the buffer holds at most one
    // unfinished frame and what has just arrived.
    bytes_.erase(0, start_);
    start_ = 0;
    bytes_.append(bytes);
}

std::optional<std::string> FrameDecoder::next()
{
    if (held() < frameHeaderSize) {
        return std::nullopt;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, bytes_.data() + start_, frameHeaderSize);
    if (held() - frameHeaderSize < length) {
        return std::nullopt;
    }
    std::string body = bytes_.substr(start_ + frameHeaderSize, length);
    start_ += frameHeaderSize + length;
    return body;
}

} // namespace worker::parent
