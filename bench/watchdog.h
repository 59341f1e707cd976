#pragma once

namespace worker::bench {

// The driver's pipe ends block, so a peer that stopped answering would hang
// the run. Each step re-arms this: a step that takes longer than a minute
// ends the run with status 1, and closing the pipes ends the peers.
void rearmWatchdog();

} // namespace worker::bench
