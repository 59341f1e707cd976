#pragma once

#include "page_buffer.h"
#include "peer_process.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace worker::bench {

// The driver's side of the traffic, written straight onto the pipes with the
// fewest system calls: a round trip costs the driver one writev and, when
// the echo comes back whole, one read, whoever answers.

// Whether the messages of an exchange differ. LuaJIT keeps one copy of equal
// strings, so a Lua peer given the body it was given last finds that string
// again instead of making one: same bodies leave out the cost of a string.
// Fresh bodies carry a count in their first bytes (up to 8), so only the
// empty body stays the same.
enum class Bodies { Same, Fresh };

// One message in flight: a frame of `size` body bytes, sent and echoed.
class EchoExchange {
public:
    EchoExchange(std::uint32_t size, Bodies bodies);

    // Seconds taken by `count` round trips. Checks every reply's header and
    // the last reply's body.
    double roundTrips(PeerProcess& peer, std::size_t count);

private:
    std::uint32_t size_;
    Bodies bodies_;
    std::uint64_t sent_ = 0;
    PageBuffer request_;
    PageBuffer reply_; // the reply's header goes just in front of data()
};

// `inFlight` frames of `size` body bytes kept in flight, each with a fresh
// body: a new frame goes out for each echo that comes back.
class PipelinedExchange {
public:
    PipelinedExchange(std::uint32_t size, std::size_t inFlight);

    // Seconds taken by `count` messages. Checks every byte that comes back.
    double messages(PeerProcess& peer, std::size_t count);

private:
    std::size_t frameSize_;
    std::size_t inFlight_;
    // The frames in the order they are sent, round and round: enough of them
    // that a body comes again only long after its string was dropped, and
    // the first `inFlight_` once more at the end, so that any run of frames
    // in flight, and any read of their echoes, is one piece of it.
    std::string stream_;
    std::size_t streamSize_; // bytes before the repeated frames
    std::size_t resumeAt_ = 0;
    std::string replies_;
};

} // namespace worker::bench
