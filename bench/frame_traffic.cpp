/*
 * Drives framed echo traffic over a peer's pipes and times it. One exchange sends a message and
 * waits for its echo; the other keeps a window of frames moving through a prebuilt stream. Both
 * keep state between calls, a running count or a stream position, so one exchange can serve
 * several peers in turn. A failed call or a wrong reply throws.
 */
#include "frame_traffic.h"

#include "posix/io.h"

#include <worker/frame.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <sys/uio.h>
#include <system_error>

namespace worker::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Bodies a pipelined exchange sends before it sends the first again.
constexpr std::size_t distinctFrames = 4096;

// The driver's ends block, and the driver ignores SIGPIPE: each write is one
// writev, each read one read, with nothing to wait for.
const parent::Deadline noDeadline(parent::forever);

void writeAll(int fd, iovec* parts, int count)
{
    parent::writeAll(fd, parts, count, noDeadline, "to a peer", parent::Sigpipe::Raised);
}

void readExactly(int fd, char* into, std::size_t size)
{
    // A short count means the input ended before the whole frame had come.
    if (parent::readFull(fd, into, size, noDeadline, "from a peer") != size) {
        throw std::runtime_error("a peer closed its output");
    }
}

// The count of bytes read, at least one.
std::size_t readSome(int fd, char* into, std::size_t size)
{
    const parent::IoResult result = parent::readSome(fd, into, size);
    if (result.kind == parent::IoResult::Kind::Failed) {
        throw std::system_error(result.error, std::generic_category(), "cannot read from a peer");
    }
    if (result.kind != parent::IoResult::Kind::Progress) {
        throw std::runtime_error("a peer closed its output");
    }
    return result.count;
}

// Bytes that differ from one message size to the next, so that a reply of
// the wrong message cannot pass.
void fill(char* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 131 + size);
    }
}

// Makes a body fresh by writing `count` over its first bytes.
void stamp(char* body, std::size_t size, std::uint64_t count)
{
    // The smaller size bounds the copy: a 3-byte body takes three bytes of the count, an empty one
    // none.
    std::memcpy(body, &count, std::min(size, sizeof count));
}

double seconds(Clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

} // namespace

EchoExchange::EchoExchange(std::uint32_t size, Bodies bodies)
    : size_(size)
    , bodies_(bodies)
    , request_(size)
    , reply_(size)
{
    fill(request_.data(), size_);
}

double EchoExchange::roundTrips(PeerProcess& peer, std::size_t count)
{
    FrameHeader header = encodeHeader(size_);
    // The header lands at the end of the spare page in front, so one read can take the whole frame
    // and still leave the body page-aligned.
    char* const replyFrame = reply_.data() - frameHeaderSize;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        if (bodies_ == Bodies::Fresh) {
            // The count runs on across calls, so a later slice does not repeat the bodies of an
            // earlier one.
            stamp(request_.data(), size_, ++sent_);
        }
        iovec parts[] = {{header.data(), frameHeaderSize}, {request_.data(), size_}};
        writeAll(peer.input(), parts, 2);
        readExactly(peer.output(), replyFrame, frameHeaderSize + size_);
        if (decodeHeader(replyFrame) != size_) {
            throw std::runtime_error("a peer's reply has the wrong length");
        }
    }
    const auto elapsed = Clock::now() - start;
    // Comparing after the clock has stopped keeps the check out of the measured time.
    if (std::memcmp(reply_.data(), request_.data(), size_) != 0) {
        throw std::runtime_error("a peer's reply differs from the message");
    }
    return seconds(elapsed);
}

PipelinedExchange::PipelinedExchange(std::uint32_t size, std::size_t inFlight)
    : frameSize_(frameHeaderSize + size)
    , inFlight_(inFlight)
    , streamSize_(distinctFrames * frameSize_)
    , replies_(inFlight * frameSize_, '\0')
{
    const FrameHeader header = encodeHeader(size);
    std::string frame(frameSize_, '\0');
    std::memcpy(frame.data(), header.data(), frameHeaderSize);
    fill(frame.data() + frameHeaderSize, size);
    for (std::size_t i = 0; i < distinctFrames; ++i) {
        stamp(frame.data() + frameHeaderSize, size, i);
        stream_ += frame;
    }
    // A send or read may start near the end of the stream and run on for up to a full window; this
    // copy lets it do so without wrapping. It needs `inFlight_` to be at most `distinctFrames`,
    // since substr yields no more than the stream holds.
    const std::string repeated = stream_.substr(0, inFlight_ * frameSize_);
    stream_ += repeated;
}

double PipelinedExchange::messages(PeerProcess& peer, std::size_t count)
{
    // Each slice carries on where the last one stopped, all its echoes in.
    std::size_t sentBytes = resumeAt_;
    // Offsets grow without wrapping during a call and are reduced only to index the stream, so
    // plain subtraction gives the bytes moved.
    const auto send = [&](std::size_t frames) {
        iovec part{stream_.data() + sentBytes % streamSize_, frames * frameSize_};
        writeAll(peer.input(), &part, 1);
        sentBytes += part.iov_len;
    };
    const auto start = Clock::now();
    std::size_t sent = std::min(inFlight_, count);
    send(sent);
    std::size_t receivedBytes = resumeAt_;
    std::size_t done = 0;
    while (done < count) {
        const std::size_t got = readSome(peer.output(), replies_.data(), replies_.size());
        // A read may stop in the middle of a frame, so bytes are compared by stream position, not
        // frame by frame.
        if (std::memcmp(replies_.data(), stream_.data() + receivedBytes % streamSize_, got) != 0) {
            throw std::runtime_error("a peer's replies differ from the messages");
        }
        receivedBytes += got;
        // The division drops a partly received frame, which counts once its last byte is in.
        const std::size_t nowDone = (receivedBytes - resumeAt_) / frameSize_;
        // Refills the window without passing `count`: with 100 messages and 64 sent, a read
        // completing 40 echoes sends only the last 36.
        const std::size_t more = std::min(nowDone - done, count - sent);
        done = nowDone;
        if (more > 0) {
            send(more);
            sent += more;
        }
    }
    const auto elapsed = Clock::now() - start;
    // Every echo has arrived by now, so the next call, even with another peer, starts on a frame
    // boundary with nothing outstanding.
    resumeAt_ = sentBytes % streamSize_;
    return seconds(elapsed);
}

} // namespace worker::bench
