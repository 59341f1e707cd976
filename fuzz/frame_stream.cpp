#include "frame_stream.h"

#include <worker/frame.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace worker::fuzz {
namespace {

constexpr unsigned maxFrames = 16;
// A cut frame holds at most this much, so that a claim of gigabytes costs
// the run only what a parent could send before closing.
constexpr std::uint64_t maxCutFrame = frameHeaderSize + 70000;
// What a run may send in all, so that it stays quick: a frame that would
// take more is cut. Discarding a whole frame too large for a string takes a
// hundred thousand reads, so one such frame is all a run sends whole.
constexpr std::uint64_t maxBodyBytes = 20 << 20;
constexpr int maxWholeTooLarge = 1;

// Prime, so that no frame boundary lines up with the pattern's repeats.
constexpr std::size_t patternPeriod = 1048573;

const std::vector<char>& pattern()
{
    static const std::vector<char> bytes = [] {
        std::vector<char> made(patternPeriod);
        std::uint64_t state = 0x9e3779b97f4a7c15;
        for (char& byte : made) {
            state = state * 6364136223846793005 + 1442695040888963407;
            byte = static_cast<char>(state >> 56);
        }
        return made;
    }();
    return bytes;
}

enum class SizeClass {
    Tiny,
    Small,
    AcrossPipe,        // across the sizes of a pipe and of the discard buffer
    AroundFirstBuffer, // around the size of the first body buffer
    Growing,           // the body buffer grows
    PastRetained,      // past the capacity kept between frames
    HugeClaim,         // more than any parent sends: always cut
    TooLarge,          // longer than any string
};

// Small frames are the common case; the costly classes come up less often.
SizeClass sizeClassOf(std::uint8_t kind)
{
    const unsigned pick = kind & 31;
    if (pick < 8) {
        return SizeClass::Tiny;
    }
    if (pick < 16) {
        return SizeClass::Small;
    }
    if (pick < 24) {
        return SizeClass::AcrossPipe;
    }
    if (pick < 26) {
        return SizeClass::AroundFirstBuffer;
    }
    if (pick < 28) {
        return SizeClass::Growing;
    }
    if (pick == 28) {
        return SizeClass::PastRetained;
    }
    return pick == 29 ? SizeClass::HugeClaim : SizeClass::TooLarge;
}

std::uint32_t claimedLength(SizeClass size, std::uint32_t pick)
{
    switch (size) {
    case SizeClass::Tiny:
        return pick % 17;
    case SizeClass::Small:
        return pick % 300;
    case SizeClass::AcrossPipe:
        return pick % 70000;
    case SizeClass::AroundFirstBuffer:
        return (1u << 20) - 8 + pick % 17;
    case SizeClass::Growing:
        return pick % (3u << 20);
    case SizeClass::PastRetained:
        return (16u << 20) + pick % 4097;
    case SizeClass::HugeClaim:
        return largestMessage - pick % (largestMessage - (32u << 20));
    case SizeClass::TooLarge:
        break;
    }
    switch (pick % 3) {
    case 0:
        return largestMessage + 1 + (pick >> 2) % 16;
    case 1:
        return UINT32_MAX - (pick >> 2) % 16;
    default:
        return largestMessage + 1 + (pick >> 2) % (UINT32_MAX - largestMessage);
    }
}

} // namespace

FrameStream::FrameStream(FuzzInput& input)
{
    std::uint64_t bodyBytes = 0;
    int wholeTooLarge = 0;
    const unsigned count = input.byte() % (maxFrames + 1);
    for (unsigned i = 0; i < count; ++i) {
        const std::uint8_t kind = input.byte();
        const SizeClass size = sizeClassOf(kind);
        bool cut = (kind & 32) != 0 || size == SizeClass::HugeClaim;
        std::uint32_t length = claimedLength(size, input.word());
        if (length > largestMessage) {
            cut = cut || wholeTooLarge++ == maxWholeTooLarge;
            // Whole, it is discarded a read at a time: the shortest will do.
            if (!cut) {
                length = largestMessage + 1 + length % 16;
            }
        } else {
            bodyBytes += length;
            cut = cut || bodyBytes > maxBodyBytes;
        }
        StreamFrame frame{size_, length, frameHeaderSize + std::uint64_t{length}};
        if (cut) {
            frame.present = input.word() % std::min(frame.present, maxCutFrame);
        }
        frames_.push_back(frame);
        size_ += frame.present;
        if (!frame.whole()) {
            break;
        }
    }
}

const StreamFrame* FrameStream::frameAt(std::uint64_t offset) const noexcept
{
    const auto after = std::upper_bound(frames_.begin(), frames_.end(), offset,
        [](std::uint64_t at, const StreamFrame& frame) { return at < frame.start; });
    if (after == frames_.begin() || offset >= size_) {
        return nullptr;
    }
    return &*(after - 1);
}

void FrameStream::deliver(std::uint64_t offset, char* into, std::size_t size) const
{
    while (size > 0) {
        const StreamFrame* frame = frameAt(offset);
        if (!frame) {
            return;
        }
        const std::uint64_t at = offset - frame->start;
        std::size_t n = std::min<std::uint64_t>(size, frame->present - at);
        if (at < frameHeaderSize) {
            n = std::min<std::size_t>(n, frameHeaderSize - at);
            std::memcpy(into, encodeHeader(frame->length).data() + at, n);
        } else if (frame->length <= largestMessage) {
            n = std::min<std::size_t>(n, patternPeriod - offset % patternPeriod);
            std::memcpy(into, pattern().data() + offset % patternPeriod, n);
        }
        offset += n;
        into += n;
        size -= n;
    }
}

bool FrameStream::holds(std::uint64_t offset, std::string_view bytes) const
{
    std::array<char, 65536> expected;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), expected.size());
        deliver(offset, expected.data(), n);
        if (std::memcmp(expected.data(), bytes.data(), n) != 0) {
            return false;
        }
        offset += n;
        bytes.remove_prefix(n);
    }
    return true;
}

} // namespace worker::fuzz
