#pragma once

#include "delivery_plan.h"
#include "frame_stream.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace worker::fuzz {

// The pipe between the parent and the frame reader, with the kernel's rules
// for reads on a pipe: what has been written comes back in order, at most as
// much as asked for; with nothing written a non-blocking read fails with
// EAGAIN and a blocking one waits, and only a waiting read can be
// interrupted; after the close, reads give end of file. A blocking read waits
// by carrying out the parent's next steps from the plan.
//
// Each read is also checked against the reader's promises: it never asks
// for nothing nor for a byte past the end of the frame it is in, and a frame
// wholly in the pipe costs two reads.
class SimulatedPipe {
public:
    // How the latest read ended.
    enum class Outcome { None, Data, WouldBlock, EndOfFile, Interrupted };

    SimulatedPipe(const FrameStream& stream, DeliveryPlan& plan)
        : stream_(stream)
        , plan_(plan)
    {
    }

    // A parent's step other than a receive.
    void apply(const Action& action);
    // Writes the rest of the stream and closes the pipe.
    void finish();

    // read(2) on the reader's end: a count, or -1 with errno set.
    ssize_t read(void* into, std::size_t size);

    Outcome lastOutcome() const noexcept { return last_; }
    int interruptions() const noexcept { return interruptions_; }
    std::uint64_t written() const noexcept { return written_; }
    bool drained() const noexcept { return closed_ && taken_ == written_; }

private:
    // The frame the next byte read belongs to, even where the stream ends
    // inside it; null past the last frame.
    const StreamFrame* frameAhead() noexcept;
    void checkRequest(const StreamFrame* frame, std::size_t size);
    void countRead(const StreamFrame* frame);

    const FrameStream& stream_;
    DeliveryPlan& plan_;
    std::uint64_t written_ = 0;
    std::uint64_t taken_ = 0;
    std::size_t ahead_ = 0; // index of frameAhead()
    bool closed_ = false;
    bool nonBlocking_ = false;
    Outcome last_ = Outcome::None;
    int interruptions_ = 0;

    // A frame that was wholly in the pipe when its first read came.
    struct Watched {
        std::uint64_t end;
        int readsLeft;
    };
    std::optional<Watched> watched_;
};

} // namespace worker::fuzz
