#pragma once

#include "cpu_placement.h"
#include "frame_traffic.h"
#include "peers.h"
#include "samples.h"

#include <cstdint>
#include <vector>

namespace worker::bench {

// User-space instructions per round trip of `size`-byte messages, counted by
// callgrind: the difference between a short and a long run of the same
// peer, divided by the extra round trips, so that start-up and exit cancel
// out. The counts repeat to within a few instructions from run to run.
// One sample per peer.
Samples instructionsPerRoundTrip(
    const std::vector<Peer>& peers, const Placement& placement, std::uint32_t size, Bodies bodies);

} // namespace worker::bench
