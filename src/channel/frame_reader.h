#pragma once

#include "pipe_io.h"
#include "receive_buffer.h"

#include <worker/frame.h>

#include <cassert>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace worker {

class FrameReader;

// A buffer up to this size is kept for the next frame once its own is
// delivered; a larger one goes back to the system.
constexpr std::size_t retainedCapacity = 16 << 20;

// Lending and handing back: FrameReader::take() copies no frame; it returns
// a TakenFrame that lends the frame's bytes, and the frame stays the
// reader's until its holder settles it: delivered() (the script has it) or
// discard() (it never can). Where the bytes are meanwhile:
//
// - Lent: in the reader's buffer_, and lent_ points at the frame, which
//   therefore stays where take() made it (no copy, no move). At most one
//   frame is lent, and no read goes into buffer_ while it is.
// - Owning: in storage the frame holds itself (owned_). A frame taken again
//   after being handed back owns its storage, and so does the lent one once
//   take() is entered again while it is out (from a finalizer that runs
//   while its string is made): that call first moves buffer_ into it.
// - Handed back: a frame destroyed unsettled, as when a Lua error unwinds
//   past its holder, goes with its storage to the front of handedBack_, and
//   take() returns those, oldest first, before it reads on. So no frame is
//   lost between the pipe and the script.
//
// pending_ counts the owning frames out and the handed-back ones. Handing
// back happens while an error unwinds, so it must not allocate: handedBack_
// always has room for every frame that may come back, the pending ones and
// the lent one. It starts with room for one, the usual single frame out, and
// a take() entered while frames are out first makes room for them and for
// the one it may bring. The asserts check these rules in Debug builds.
class TakenFrame {
public:
    // No frame.
    TakenFrame() = default;
    TakenFrame(TakenFrame&&) = delete;
    ~TakenFrame()
    {
        if (reader_) {
            handBack();
        }
    }

    explicit operator bool() const noexcept { return reader_ != nullptr; }
    std::string_view body() const noexcept { return {data_, length_}; }
    // The script has the frame; its storage serves the next one.
    inline void delivered() noexcept;
    // The frame cannot be delivered at all: it is dropped.
    void discard() noexcept;

private:
    friend class FrameReader;
    TakenFrame(FrameReader& reader, const char* data, std::uint32_t length, ReceiveBuffer* owned) noexcept;
    void handBack() noexcept;
    void deliveredOwned() noexcept;

    FrameReader* reader_ = nullptr;
    const char* data_ = nullptr;
    std::uint32_t length_ = 0;
    // Owning rather than lent.
    bool owning_ = false;
    ReceiveBuffer owned_;
};

// Reassembles inbound frames however the pipe delivers them. A frame that
// has only partly arrived stays here between calls, so no byte is lost, even
// across an end of file that more bytes may follow (a regular file that is
// appended to, a FIFO that another writer opens). A frame wholly in the pipe
// costs two reads, and nothing past its end is read.
class FrameReader {
public:
    FrameReader();
    // No frame out may outlive the reader it belongs to.
    ~FrameReader() { assert(!lent_ && pending_ == handedBack_.size()); }

    // Reads towards the next frame and returns it once it is whole; a frame
    // handed back comes before any other. Returns no frame when the rest has
    // not arrived yet (a non-blocking descriptor) or at end of file. A failed
    // read throws its strerror text and keeps the partial frame. A frame too
    // large for the script, or one that memory cannot hold, is read and
    // discarded, and then its error thrown.
    TakenFrame take(int fd);

    // Once take() has returned no frame: whether that was end of file (the
    // writers are gone, for now) rather than nothing waiting.
    bool atEnd() const noexcept { return atEnd_; }

private:
    friend class TakenFrame;
    enum class Stage { Header, Body, Discard };
    struct HeldFrame {
        ReceiveBuffer storage;
        std::uint32_t length;
    };

    // The count of bytes a read brought, or nothing when the caller must
    // return without a frame; throws for a failed read.
    std::optional<std::size_t> countRead(const ReadResult& got);
    // Each reads on towards the end of its stage; false when the call must
    // return nothing for now.
    bool readHeader(int fd);
    bool readBody(int fd);
    bool discard(int fd);
    void startBody();
    void makeRoom();
    void startDiscard(std::string error);
    void reset() noexcept;
    void makeRoomToHandBack();
    TakenFrame takeHandedBack();
    bool roomForEveryFrameOut() const noexcept { return handedBack_.capacity() >= pending_ + (lent_ ? 1 : 0); }
    // The lent frame is done with.
    void settleLent() noexcept
    {
        lent_ = nullptr;
        // A buffer grown past what is kept for the next frame goes back.
        if (buffer_.capacity() > retainedCapacity) {
            buffer_.release();
        }
    }

    Stage stage_ = Stage::Header;
    unsigned char header_[frameHeaderSize] = {};
    std::size_t headerGot_ = 0;
    std::uint32_t length_ = 0;
    std::size_t bodyGot_ = 0;
    std::size_t discardLeft_ = 0;
    std::string discardError_;
    bool atEnd_ = false;
    ReceiveBuffer buffer_;
    // The lent frame, if any.
    TakenFrame* lent_ = nullptr;
    // Owning frames out, and frames handed back.
    std::size_t pending_ = 0;
    // Frames handed back, oldest first.
    std::vector<HeldFrame> handedBack_;
};

// Lends the bytes in the reader's buffer, or, given `owned`, the frame's
// own storage.
inline TakenFrame::TakenFrame(
    FrameReader& reader, const char* data, std::uint32_t length, ReceiveBuffer* owned) noexcept
    : reader_(&reader)
    , data_(data)
    , length_(length)
    , owning_(owned != nullptr)
{
    if (owned) {
        owned_ = std::move(*owned);
    } else {
        assert(!reader.lent_);
        reader.lent_ = this;
    }
    assert(reader.roomForEveryFrameOut());
}

// The rest is inline: it is on every message's path.

[[gnu::always_inline]] inline std::optional<std::size_t> FrameReader::countRead(const ReadResult& got)
{
    switch (got.kind) {
    case ReadResult::Kind::Progress:
        return got.count;
    case ReadResult::Kind::EndOfFile:
        atEnd_ = true;
        // A partial frame stays: bytes that arrive later complete it.
        break;
    case ReadResult::Kind::WouldBlock:
        // Every return without a frame comes through here or the case
        // above, so atEnd_ is right whenever it is asked.
        atEnd_ = false;
        break;
    case ReadResult::Kind::Failed:
        throwSystemError(got.error);
    }
    return std::nullopt;
}

[[gnu::always_inline]] inline bool FrameReader::readHeader(int fd)
{
    while (headerGot_ < frameHeaderSize) {
        const std::optional<std::size_t> got
            = countRead(readSome(fd, header_ + headerGot_, frameHeaderSize - headerGot_));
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
                buffer_.grow(std::min<std::size_t>(length_, 2 * buffer_.capacity()));
            } catch (const std::bad_alloc& error) {
                startDiscard(error.what());
                return true;
            }
        }
        const std::size_t room = std::min<std::size_t>(length_, buffer_.capacity()) - bodyGot_;
        const std::optional<std::size_t> got = countRead(readSome(fd, buffer_.data() + bodyGot_, room));
        if (!got) {
            return false;
        }
        bodyGot_ += *got;
    }
    return true;
}

[[gnu::always_inline]] inline void FrameReader::startBody()
{
    stage_ = Stage::Body;
    bodyGot_ = 0;
    // The buffer kept from earlier frames usually fits already.
    if (length_ > buffer_.capacity()) {
        makeRoom();
    }
}

[[gnu::always_inline]] inline void FrameReader::reset() noexcept
{
    stage_ = Stage::Header;
    headerGot_ = 0;
    bodyGot_ = 0;
    discardLeft_ = 0;
}

[[gnu::always_inline]] inline TakenFrame FrameReader::take(int fd)
{
    if (lent_ || pending_ != 0) {
        if (!handedBack_.empty()) {
            return takeHandedBack();
        }
        makeRoomToHandBack();
    }
    // From here on the read may go into buffer_.
    assert(!lent_);
    if (stage_ == Stage::Header) {
        if (!readHeader(fd)) {
            return {};
        }
        length_ = decodeHeader(header_);
        if (length_ > largestMessage) {
            startDiscard("message too large");
        } else {
            startBody();
        }
    }
    if (stage_ == Stage::Body && !readBody(fd)) {
        return {};
    }
    if (stage_ == Stage::Discard) {
        if (!discard(fd)) {
            return {};
        }
        reset();
        throw std::runtime_error(discardError_);
    }
    reset();
    return TakenFrame(*this, buffer_.data(), length_, nullptr);
}

void TakenFrame::delivered() noexcept
{
    assert(owning_ || reader_->lent_ == this);
    if (owning_) {
        deliveredOwned();
    } else {
        reader_->settleLent();
    }
    reader_ = nullptr;
}

} // namespace worker
