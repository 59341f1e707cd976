#pragma once

#include <string>
#include <vector>

namespace worker::bench {

// Where the driver and the peers run: both on one CPU, or each on its own.
// Small messages cost several times more or less depending on this.
struct Placement {
    int driverCpu;
    int peerCpu;

    std::string label() const { return driverCpu == peerCpu ? "1 CPU" : "2 CPUs"; }
};

// One CPU shared, then two CPUs when the process may use two: the last ones
// it is allowed, away from CPU 0, which takes most interrupts.
std::vector<Placement> placements();

// Moves the calling thread to `cpu` and keeps it there.
void pinTo(int cpu);

} // namespace worker::bench
