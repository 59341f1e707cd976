#include "frame_parser.h"

#include <cstring>

namespace worker::fuzz {

std::optional<ParsedFrame> FrameParser::next(std::uint64_t delivered)
{
    if (delivered < at_ + 4) {
        return std::nullopt;
    }
    char header[4];
    stream_.deliver(at_, header, sizeof header);
    std::uint32_t length = 0;
    std::memcpy(&length, header, sizeof length);
    if (delivered < at_ + 4 + length) {
        return std::nullopt;
    }
    // The longest string LuaJIT holds.
    const ParsedFrame frame{at_ + 4, length, length > 0x7fffff00};
    at_ += 4 + std::uint64_t{length};
    return frame;
}

} // namespace worker::fuzz
