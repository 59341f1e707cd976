/*
 * Walks from header to header, moving at_ only past a frame delivered whole, so a failed call can
 * be repeated later.
 */
#include "frame_parser.h"

#include <worker/frame.h>

namespace worker::fuzz {

std::optional<ParsedFrame> FrameParser::next(std::uint64_t delivered)
{
    if (delivered < at_ + frameHeaderSize) {
        return std::nullopt;
    }
    FrameHeader header;
    stream_.deliver(at_, reinterpret_cast<char*>(header.data()), frameHeaderSize);
    const std::uint32_t length = decodeHeader(header.data());
    // A 5-byte body at offset 0 needs 9 delivered bytes.
    if (delivered < at_ + frameHeaderSize + length) {
        return std::nullopt;
    }
    const ParsedFrame frame{at_ + frameHeaderSize, length, length > largestMessage};
    at_ += frameHeaderSize + std::uint64_t{length};
    return frame;
}

} // namespace worker::fuzz
