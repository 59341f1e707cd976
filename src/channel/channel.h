#pragma once

#include "frame_reader.h"
#include "pipe_io.h"

#include <worker/frame.h>

#include <cstdint>
#include <string_view>

namespace worker {

// The worker's link to its parent: the two pipe ends named on the command
// line, which the worker never opens, closes or changes, and the reader that
// holds a partial inbound frame between calls. One exists while the script
// runs, owned by the entry point; the script functions reach it through
// current(). It must outlive the Lua state, whose finalizers may still
// receive and send while the state closes.
class Channel {
public:
    Channel(std::int32_t readFd, std::int32_t writeFd)
        : readFd_(readFd)
        , writeFd_(writeFd)
    {
        current_ = this;
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { current_ = nullptr; }

    // One pointer for the process, not an upvalue or a registry entry of the
    // script functions: a function reaches those only through LuaJIT's C
    // API, which looks the index up in a call of its own each time. Measured
    // on a 64-byte round trip of 674 instructions, an upvalue added 105, a
    // registry entry 277.
    static Channel& current() noexcept { return *current_; }

    // The next whole inbound frame, or none yet (FrameReader::take). Inlined
    // like take(), which is on every message's path.
    [[gnu::always_inline]] TakenFrame receive() { return reader_.take(readFd_); }
    // Once receive() has returned no frame: whether the writers are gone.
    bool atEnd() const noexcept { return reader_.atEnd(); }

    // Writes `body` as one frame, whole or, when not a byte could go out, not
    // at all (writeWhole). Bodies are shorter than 4 GiB.
    void send(std::string_view body)
    {
        FrameHeader header = encodeHeader(static_cast<std::uint32_t>(body.size()));
        iovec parts[] = {
            {header.data(), frameHeaderSize},
            {const_cast<char*>(body.data()), body.size()},
        };
        writeWhole(writeFd_, parts, 2);
    }

private:
    static inline Channel* current_ = nullptr;
    std::int32_t readFd_;
    std::int32_t writeFd_;
    FrameReader reader_;
};

} // namespace worker
