/*
 * Times fresh processes of each peer, one at a time, from spawn to first echo and from spawn to
 * exit. Every visit runs the echo command to its end before the idle command starts, so the two
 * never overlap.
 */
#include "startup.h"

#include "frame_traffic.h"
#include "watchdog.h"

#include <chrono>

namespace worker::bench {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

StartupSamples measureStartup(const std::vector<Peer>& peers, const Placement& placement, int rounds)
{
    StartupSamples samples{Samples(peers.size()), Samples(peers.size()), Samples(peers.size())};
    EchoExchange oneByte(1, Bodies::Same);
    for (int round = 0; round < rounds; ++round) {
        rearmWatchdog();
        for (std::size_t i = 0; i < peers.size(); ++i) {
            // The start shifts by one each round: with three peers, round 1 visits 1, 2, 0.
            const std::size_t peer = (static_cast<std::size_t>(round) + i) % peers.size();

            auto start = Clock::now();
            PeerProcess echo(peers[peer].echo, placement);
            oneByte.roundTrips(echo, 1);
            samples.toFirstReply[peer].push_back(since(start));
            // Read while the process still has its input open, and after the clock value is taken.
            samples.idlePeakKiB[peer].push_back(static_cast<double>(echo.peakResidentKiB()));
            echo.closeInput();
            echo.waitForSuccess();

            start = Clock::now();
            PeerProcess idle(peers[peer].idle, placement);
            idle.closeInput();
            idle.waitForSuccess();
            samples.toExit[peer].push_back(since(start));
        }
    }
    return samples;
}

} // namespace worker::bench
