#include "frame_reader.h"

#include "pipe_io.h"

#include <algorithm>
#include <cassert>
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

} // namespace

void TakenFrame::handBack() noexcept
{
    FrameReader& reader = *reader_;
    // The room was made when the frame went out: inserting allocates nothing.
    assert(reader.handedBack_.size() < reader.handedBack_.capacity());
    if (!owning_) {
        assert(reader.lent_ == this);
        reader.lent_ = nullptr;
        owned_ = std::move(reader.buffer_);
        ++reader.pending_;
    }
    // First in line again, ahead of any frame handed back by a call made
    // while this one was out, which came later.
    reader.handedBack_.insert(reader.handedBack_.begin(), {std::move(owned_), length_});
    reader_ = nullptr;
}

void TakenFrame::deliveredOwned() noexcept
{
    FrameReader& reader = *reader_;
    assert(reader.pending_ > reader.handedBack_.size());
    --reader.pending_;
    // Its storage serves the next frame, unless a call made meanwhile has
    // begun one in a buffer of its own.
    if (!reader.buffer_.data() && !reader.lent_ && owned_.capacity() <= retainedCapacity) {
        reader.buffer_ = std::move(owned_);
    }
}

void TakenFrame::discard() noexcept
{
    assert(owning_ || reader_->lent_ == this);
    if (owning_) {
        assert(reader_->pending_ > reader_->handedBack_.size());
        --reader_->pending_;
    } else {
        reader_->settleLent();
    }
    reader_ = nullptr;
}

FrameReader::FrameReader()
{
    handedBack_.reserve(1);
}

void FrameReader::makeRoom()
{
    try {
        buffer_.grow(std::min<std::size_t>(length_, std::max(buffer_.capacity(), firstBodyChunk)));
    } catch (const std::bad_alloc& error) {
        startDiscard(error.what());
    }
}

// A take() entered while frames are out: room to hand back each of them and
// the one it may bring, and the lent one made owning.
void FrameReader::makeRoomToHandBack()
{
    const std::size_t mayComeBack = pending_ + 2;
    if (handedBack_.capacity() < mayComeBack) {
        handedBack_.reserve(2 * mayComeBack);
    }
    if (lent_) {
        lent_->owned_ = std::move(buffer_);
        lent_->owning_ = true;
        lent_ = nullptr;
        ++pending_;
    }
}

TakenFrame FrameReader::takeHandedBack()
{
    // Handed back, then owning: still pending.
    assert(pending_ >= handedBack_.size());
    HeldFrame frame = std::move(handedBack_.front());
    handedBack_.erase(handedBack_.begin());
    return TakenFrame(*this, frame.storage.data(), frame.length, &frame.storage);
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
        const std::optional<std::size_t> got = countRead(readSome(fd, scratch, std::min(discardLeft_, sizeof scratch)));
        if (!got) {
            return false;
        }
        discardLeft_ -= *got;
    }
    return true;
}

} // namespace worker
