#pragma once

#include "peer_process.h"
#include "samples.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace worker::bench {

// Does `count` operations with a peer and returns the seconds they took.
using Slice = std::function<double(PeerProcess& peer, std::size_t count)>;

// Runs short slices on the live peers in turn, so that a burst of noise on
// the machine falls on every peer alike. The slice's count is set on the
// first peer to take about `sliceTime`; each peer is warmed up with one
// slice; then each of `rounds` rounds runs one slice on every peer, starting
// one peer further along each time. Returns operations per second.
Samples alternate(std::vector<PeerProcess>& peers, const Slice& slice, std::chrono::milliseconds sliceTime, int rounds);

} // namespace worker::bench
