#include "frame_reader.h"

#include "pipe_io.h"

#include <algorithm>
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

// readHeader and readBody are on every message's path: inlined into read,
// they cost no calls of their own.
[[gnu::always_inline]] inline bool FrameReader::readHeader(int fd)
{
    while (headerGot_ < frameHeaderSize) {
        const std::optional<std::size_t> got
            = arrived(readSome(fd, header_ + headerGot_, frameHeaderSize - headerGot_));
        if (!got) {
            return false;
        }
        headerGot_ += *got;
    }
    return true;
}

[[gnu::always_inline]] inline bool FrameReader::readBody(int fd)
{
    while (bodyGot_ < length_) {
        if (bodyGot_ == buffer_.capacity()) {
            try {
                buffer_.grow(std::min<std::size_t>(length_, 2 * buffer_.capacity()), bodyGot_);
            } catch (const std::bad_alloc& error) {
                startDiscard(error.what());
                return true;
            }
        }
        const std::size_t room = std::min<std::size_t>(length_, buffer_.capacity()) - bodyGot_;
        const std::optional<std::size_t> got = arrived(readSome(fd, buffer_.data() + bodyGot_, room));
        if (!got) {
            return false;
        }
        bodyGot_ += *got;
    }
    return true;
}

std::optional<std::string_view> FrameReader::read(int fd)
{
    if (stage_ == Stage::Header) {
        if (!readHeader(fd)) {
            return std::nullopt;
        }
        length_ = decodeHeader(header_);
        if (length_ > largestMessage) {
            startDiscard("message too large");
        } else {
            startBody();
        }
    }
    if (stage_ == Stage::Body && !readBody(fd)) {
        return std::nullopt;
    }
    if (stage_ == Stage::Discard) {
        if (!discard(fd)) {
            return std::nullopt;
        }
        reset();
        throw std::runtime_error(discardError_);
    }
    // Done with before the caller copies it out, so that a failure there
    // still leaves the reader at the next frame.
    reset();
    return std::string_view(buffer_.data(), length_);
}

void FrameReader::reset() noexcept
{
    stage_ = Stage::Header;
    headerGot_ = 0;
    bodyGot_ = 0;
    discardLeft_ = 0;
}

void FrameReader::startBody()
{
    stage_ = Stage::Body;
    bodyGot_ = 0;
    // The buffer kept from earlier frames usually fits already.
    if (length_ > buffer_.capacity() || buffer_.capacity() > retainedCapacity) {
        makeRoom();
    }
}

void FrameReader::makeRoom()
{
    if (buffer_.capacity() > retainedCapacity) {
        buffer_.release();
    }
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

bool FrameReader::discard(int fd)
{
    char scratch[16384];
    while (discardLeft_ > 0) {
        const std::optional<std::size_t> got = arrived(readSome(fd, scratch, std::min(discardLeft_, sizeof scratch)));
        if (!got) {
            return false;
        }
        discardLeft_ -= *got;
    }
    return true;
}

} // namespace worker
