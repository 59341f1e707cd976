#include "frame_reader.h"

#include "pipe_io.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace worker {
namespace {

// The first buffer for a body holds at most this much, so that a header
// claiming a huge length costs memory only as the bytes arrive. It is as
// large as a pipe can be made by default, so a frame that is wholly in the
// pipe arrives in one read.
constexpr std::size_t firstBodyChunk = 1 << 20;

// Larger buffers are given back once their frame is done with.
constexpr std::size_t retainedCapacity = 16 << 20;

} // namespace

std::optional<std::size_t> FrameReader::arrived(const ReadResult& got)
{
    switch (got.kind) {
    case ReadResult::Kind::Progress:
        return got.count;
    case ReadResult::Kind::WouldBlock:
        break;
    case ReadResult::Kind::EndOfFile:
        // The frame cut short, if any, can never be completed.
        reset();
        break;
    case ReadResult::Kind::Failed:
        throwSystemError(got.error);
    }
    return std::nullopt;
}

std::optional<std::string_view> FrameReader::read(int fd)
{
    switch (stage_) {
    case Stage::Header:
        return readHeader(fd);
    case Stage::Body:
        return readBody(fd);
    case Stage::Discard:
        return discard(fd);
    }
    return std::nullopt;
}

void FrameReader::reset() noexcept
{
    stage_ = Stage::Header;
    headerGot_ = 0;
    bodyGot_ = 0;
    discardLeft_ = 0;
}

std::optional<std::string_view> FrameReader::readHeader(int fd)
{
    while (headerGot_ < frameHeaderSize) {
        const std::optional<std::size_t> got
            = arrived(readSome(fd, header_ + headerGot_, frameHeaderSize - headerGot_));
        if (!got) {
            return std::nullopt;
        }
        headerGot_ += *got;
    }
    std::memcpy(&length_, header_, frameHeaderSize);
    if (length_ > largestMessage) {
        startDiscard("message too large");
        return discard(fd);
    }
    if (length_ == 0) {
        reset();
        return std::string_view();
    }
    startBody();
    return stage_ == Stage::Body ? readBody(fd) : discard(fd);
}

void FrameReader::startBody()
{
    if (buffer_.capacity() > retainedCapacity) {
        buffer_.release();
    }
    stage_ = Stage::Body;
    bodyGot_ = 0;
    try {
        buffer_.grow(std::min<std::size_t>(length_, firstBodyChunk), 0);
    } catch (const std::bad_alloc& error) {
        startDiscard(error.what());
    }
}

void FrameReader::startDiscard(std::string error)
{
    buffer_.release();
    stage_ = Stage::Discard;
    discardLeft_ = length_ - bodyGot_;
    discardError_ = std::move(error);
}

std::optional<std::string_view> FrameReader::readBody(int fd)
{
    while (bodyGot_ < length_) {
        if (bodyGot_ == buffer_.capacity()) {
            try {
                buffer_.grow(std::min<std::size_t>(length_, 2 * buffer_.capacity()), bodyGot_);
            } catch (const std::bad_alloc& error) {
                startDiscard(error.what());
                return discard(fd);
            }
        }
        const std::size_t room = std::min<std::size_t>(length_, buffer_.capacity()) - bodyGot_;
        const std::optional<std::size_t> got = arrived(readSome(fd, buffer_.data() + bodyGot_, room));
        if (!got) {
            return std::nullopt;
        }
        bodyGot_ += *got;
    }
    // Done with before the caller copies it out, so that a failure there
    // still leaves the reader at the next frame.
    reset();
    return std::string_view(buffer_.data(), length_);
}

std::optional<std::string_view> FrameReader::discard(int fd)
{
    char scratch[16384];
    while (discardLeft_ > 0) {
        const std::optional<std::size_t> got = arrived(readSome(fd, scratch, std::min(discardLeft_, sizeof scratch)));
        if (!got) {
            return std::nullopt;
        }
        discardLeft_ -= *got;
    }
    reset();
    throw std::runtime_error(discardError_);
}

} // namespace worker
