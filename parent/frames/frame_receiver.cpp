#include "frames/frame_receiver.h"

#include <worker/frame.h>
#include <worker/message_too_large.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace worker::parent {

FrameReceiver::FrameReceiver(std::uint64_t maxMessage)
    : maxMessage_(maxMessage)
    , buffer_(64 * 1024, '\0')
{
}

bool FrameReceiver::dropBodiless(std::uint32_t length)
{
    if (longLength_ || passing_ > 0 || end_ - start_ < frameHeaderSize
        || decodeHeader(buffer_.data() + start_) != length) {
        return false;
    }
    start_ += frameHeaderSize;
    return true;
}

std::optional<std::string> FrameReceiver::next()
{
    if (longLength_) {
        if (longBody_.size() < *longLength_) {
            return std::nullopt;
        }
        longLength_.reset();
        return std::exchange(longBody_, std::string());
    }
    const std::size_t held = end_ - start_;
    if (held < frameHeaderSize) {
        return std::nullopt;
    }
    const std::uint32_t length = decodeHeader(buffer_.data() + start_);
    if (length > maxMessage_) {
        throw MessageTooLarge(length, maxMessage_);
    }
    const char* const body = buffer_.data() + start_ + frameHeaderSize;
    const std::size_t bodyHeld = held - frameHeaderSize;
    if (bodyHeld >= length) {
        start_ += frameHeaderSize + length;
        return std::string(body, length);
    }
    if (frameHeaderSize + length <= buffer_.size()) {
        return std::nullopt; // the rest will come into the buffer
    }
    // Too long for the buffer: what has come moves to the message's own
    // string, and the rest is read straight into it.
    longBody_.reserve(length);
    longBody_.assign(body, bodyHeld);
    longLength_ = length;
    start_ = end_ = 0;
    return std::nullopt;
}

std::string_view FrameReceiver::pass()
{
    std::size_t at = start_;
    while (at < end_) {
        if (passing_ > 0) {
            const std::size_t step = std::min<std::uint64_t>(passing_, end_ - at);
            at += step;
            passing_ -= step;
            continue;
        }
        if (end_ - at < frameHeaderSize) {
            break; // the rest of the header is still to come
        }
        const std::uint32_t length = decodeHeader(buffer_.data() + at);
        if (length > maxMessage_) {
            if (at == start_) {
                throw MessageTooLarge(length, maxMessage_);
            }
            break; // the frames before it go first
        }
        at += frameHeaderSize;
        passing_ = length;
    }
    const std::string_view passed(buffer_.data() + start_, at - start_);
    start_ = at;
    return passed;
}

IoResult FrameReceiver::readFrom(int fd)
{
    if (longLength_) {
        // A buffer's worth at a time, so that only bytes that arrive touch
        // the string's pages.
        const std::size_t had = longBody_.size();
        const std::size_t step = std::min<std::size_t>(*longLength_ - had, buffer_.size());
        longBody_.resize(had + step);
        const IoResult result = readSome(fd, longBody_.data() + had, step);
        longBody_.resize(had + (result.kind == IoResult::Kind::Progress ? result.count : 0));
        return result;
    }
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (end_ == buffer_.size() || end_ - start_ < frameHeaderSize) {
        // The frame at hand fits the buffer once it starts at its front, and
        // a header's first bytes are soon moved.
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    const IoResult result = readSome(fd, buffer_.data() + end_, buffer_.size() - end_);
    if (result.kind == IoResult::Kind::Progress) {
        end_ += result.count;
    }
    return result;
}

std::size_t FrameReceiver::held() const noexcept
{
    return end_ - start_ + (longLength_ ? frameHeaderSize + longBody_.size() : 0);
}

void FrameReceiver::clear() noexcept
{
    start_ = end_ = 0;
    longLength_.reset();
    longBody_ = std::string();
    passing_ = 0;
}

} // namespace worker::parent
