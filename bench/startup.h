#pragma once

#include "cpu_placement.h"
#include "peers.h"
#include "samples.h"

#include <vector>

namespace worker::bench {

struct StartupSamples {
    Samples toFirstReply; // seconds from spawning to the echo of a 1-byte message
    Samples toExit;       // seconds from spawning the idle command to its end
    Samples idlePeakKiB;  // VmHWM once the first reply is back
};

// Starts each peer afresh, in turn, for each of `rounds` rounds.
StartupSamples measureStartup(const std::vector<Peer>& peers, const Placement& placement, int rounds);

} // namespace worker::bench
