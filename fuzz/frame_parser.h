#pragma once

#include "frame_stream.h"

#include <cstdint>
#include <optional>

namespace worker::fuzz {

// A frame found by parsing the delivered bytes.
struct ParsedFrame {
    std::uint64_t bodyOffset;
    std::uint32_t length;
    bool tooLarge; // longer than any string: the script must get an error
};

// Walks the stream's bytes frame by frame, as a decoder on the parent's side
// would, apart from the frame reader and from how the stream was made.
class FrameParser {
public:
    explicit FrameParser(const FrameStream& stream)
        : stream_(stream)
    {
    }

    // The next frame that lies wholly within the first `delivered` bytes, or
    // nothing (a frame cut by end of file is never complete).
    std::optional<ParsedFrame> next(std::uint64_t delivered);

private:
    const FrameStream& stream_;
    std::uint64_t at_ = 0;
};

} // namespace worker::fuzz
