/*
 * Times a slice of work on several peers in turn. A count of operations is calibrated on the first
 * peer, then used unchanged for all, so their rates compare like with like.
 */
#include "alternation.h"

#include "watchdog.h"

#include <algorithm>
#include <cmath>

namespace worker::bench {
namespace {

std::size_t calibrate(PeerProcess& peer, const Slice& slice, double sliceSeconds)
{
    std::size_t count = 1;
    double took = slice(peer, count);
    while (took < sliceSeconds / 8) {
        count *= 2;
        took = slice(peer, count);
    }
    // Scales the last timing to the target: for 20 ms, 64 operations taking 4 ms end the doubling
    // and give 320.
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(count * sliceSeconds / took)));
}

} // namespace

Samples alternate(std::vector<PeerProcess>& peers, const Slice& slice, std::chrono::milliseconds sliceTime, int rounds)
{
    rearmWatchdog();
    const std::size_t count = calibrate(peers.front(), slice, std::chrono::duration<double>(sliceTime).count());
    for (PeerProcess& peer : peers) {
        slice(peer, count);
    }
    Samples samples(peers.size());
    for (int round = 0; round < rounds; ++round) {
        rearmWatchdog();
        for (std::size_t i = 0; i < peers.size(); ++i) {
            // With three peers, round 1 runs them in the order 1, 2, 0.
            const std::size_t peer = (static_cast<std::size_t>(round) + i) % peers.size();
            samples[peer].push_back(static_cast<double>(count) / slice(peers[peer], count));
        }
    }
    return samples;
}

} // namespace worker::bench
