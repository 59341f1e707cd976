/*
 * Models the pipe as two offsets into the stream, with no buffer: the parent's steps move written_
 * forward and reads move taken_ up to it, never past. A read checks its request, waits if it must
 * by running steps from the plan, then counts itself against the two-read limit before it copies.
 * The fuzz loop and a waiting read draw on the same plan, so each step is used once.
 */
#include "simulated_pipe.h"

#include "fail.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace worker::fuzz {
namespace {

// The largest pipe a parent without privileges can make: a frame that fits
// is wholly in the pipe in one piece.
constexpr std::uint32_t largestPipe = 1 << 20;

} // namespace

void SimulatedPipe::apply(const Action& action)
{
    if (closed_) {
        return;
    }
    switch (action.kind) {
    // A Receive met during a wait is dropped, as the script is still inside its read.
    case Action::Kind::Receive:
    case Action::Kind::Signal: // nothing is waiting to be interrupted
        break;
    case Action::Kind::Write:
        written_ = std::min(written_ + action.count, stream_.size());
        break;
    case Action::Kind::WriteThroughFrame:
        // With 9 bytes present in the frame at 0, written_ at 3 and a count of 2, written_ becomes
        // 11, or the stream's size if that is less.
        if (const StreamFrame* frame = stream_.frameAt(written_)) {
            written_ = std::min(frame->start + frame->present + action.count, stream_.size());
        }
        break;
    case Action::Kind::WriteAll:
        written_ = stream_.size();
        break;
    case Action::Kind::ToggleBlocking:
        nonBlocking_ = !nonBlocking_;
        break;
    case Action::Kind::Close:
        closed_ = true;
        break;
    }
}

void SimulatedPipe::finish()
{
    if (!closed_) {
        written_ = stream_.size();
        closed_ = true;
    }
}

ssize_t SimulatedPipe::read(void* into, std::size_t size)
{
    const StreamFrame* frame = frameAhead();
    checkRequest(frame, size);
    if (taken_ == written_ && !closed_) {
        if (nonBlocking_) {
            last_ = Outcome::WouldBlock;
            errno = EAGAIN;
            return -1;
        }
        // Blocked: only the parent's steps can end the wait.
        while (taken_ == written_ && !closed_) {
            const std::optional<Action> action = plan_.next();
            // A spent plan closes the pipe, so the wait cannot go on forever.
            if (!action) {
                finish();
            } else if (action->kind == Action::Kind::Signal) {
                last_ = Outcome::Interrupted;
                ++interruptions_;
                errno = EINTR;
                return -1;
            } else {
                // Switching to non-blocking here does not end the wait, because the loop looks
                // only at the bytes and the close.
                apply(*action);
            }
        }
    }
    if (taken_ == written_) {
        last_ = Outcome::EndOfFile;
        return 0;
    }
    const std::size_t n = std::min<std::uint64_t>(size, written_ - taken_);
    // Comes after the wait, so that bytes written meanwhile count, and before taken_ moves, since
    // a frame's first read is known by taken_ being at its start.
    countRead(frame);
    stream_.deliver(taken_, static_cast<char*>(into), n);
    taken_ += n;
    if (watched_ && taken_ == watched_->end) {
        watched_.reset();
    }
    last_ = Outcome::Data;
    return static_cast<ssize_t>(n);
}

const StreamFrame* SimulatedPipe::frameAhead() noexcept
{
    const std::vector<StreamFrame>& frames = stream_.frames();
    while (ahead_ < frames.size() && taken_ >= frames[ahead_].end()) {
        ++ahead_;
    }
    return ahead_ < frames.size() ? &frames[ahead_] : nullptr;
}

void SimulatedPipe::checkRequest(const StreamFrame* frame, std::size_t size)
{
    // A read of nothing returns 0, which looks like end of file.
    if (size == 0) {
        fail("a read asked for no bytes at offset " + std::to_string(taken_));
    }
    // Once end of file is all that is left, a read can take no byte at all.
    if (closed_ && taken_ == written_) {
        return;
    }
    // At offset 4 of a first frame with a 5-byte body, a read may ask for 5 bytes but not 6.
    if (frame && taken_ + size > frame->end()) {
        fail("a read of " + std::to_string(size) + " bytes at offset " + std::to_string(taken_)
            + " reaches past the end of its frame at " + std::to_string(frame->end()));
    }
}

void SimulatedPipe::countRead(const StreamFrame* frame)
{
    if (frame && frame->start == taken_ && frame->whole() && written_ >= frame->end() && frame->length <= largestPipe) {
        // One read for the header and one for the body; an empty body needs no second read.
        watched_ = Watched{frame->end(), frame->length == 0 ? 1 : 2};
    }
    // The old value is tested: from 2, the first two reads see 2 and 1, and a third sees 0 and
    // fails.
    if (watched_ && watched_->readsLeft-- == 0) {
        fail("the frame ending at " + std::to_string(watched_->end)
            + " was wholly in the pipe, yet took more than two reads");
    }
}

} // namespace worker::fuzz
