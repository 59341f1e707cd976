/*
 * Builds frames from bodies and cuts bodies back out of a buffered byte stream, moving an offset
 * past what is taken and erasing that prefix on the next append.
 */
#include "frames/frame_decoder.h"

#include <cstring>

namespace worker::parent {

std::string encodeFrame(std::string_view body)
{
    const FrameHeader header = encodeHeader(frameLength(body.size()));
    std::string frame(frameHeaderSize + body.size(), '\0');
    std::memcpy(frame.data(), header.data(), frameHeaderSize);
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

bool FrameDecoder::dropBodiless(std::uint32_t length)
{
    // Only the header is compared and skipped; next() would instead hold out for `length` bytes of
    // body.
    if (held() < frameHeaderSize || decodeHeader(bytes_.data() + start_) != length) {
        return false;
    }
    start_ += frameHeaderSize;
    return true;
}

std::optional<std::string> FrameDecoder::next()
{
    if (held() < frameHeaderSize) {
        return std::nullopt;
    }
    const std::uint32_t length = decodeHeader(bytes_.data() + start_);
    // The check above keeps this subtraction from wrapping. A partial body leaves start_ alone, so
    // a later call decodes the same header again.
    if (held() - frameHeaderSize < length) {
        return std::nullopt;
    }
    std::string body = bytes_.substr(start_ + frameHeaderSize, length);
    start_ += frameHeaderSize + length;
    return body;
}

} // namespace worker::parent
