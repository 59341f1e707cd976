/*
 * Runs a fresh peer under callgrind for a short and a long series of round trips and reads each
 * total from the output file. Start-up and exit cost is in both totals, so subtracting them leaves
 * the cost of the extra round trips.
 */
#include "instruction_count.h"

#include "watchdog.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace worker::bench {
namespace {

constexpr std::size_t shortRun = 1000;
constexpr std::size_t longRun = 11000;

// The instructions a run of `roundTrips` round trips executed in user space.
double countInstructions(const Peer& peer, const Placement& placement, EchoExchange& exchange, std::size_t roundTrips)
{
    rearmWatchdog();
    const std::filesystem::path output
        = std::filesystem::temp_directory_path() / ("worker-bench-" + std::to_string(::getpid()) + ".callgrind");
    Command command = peer.echo;
    // Goes in front of whatever the command already starts with, so valgrind runs the rest.
    command.before.insert(command.before.begin(),
        {VALGRIND_COMMAND, "--tool=callgrind", "-q", "--callgrind-out-file=" + output.string()});
    PeerProcess process(command, placement);
    exchange.roundTrips(process, roundTrips);
    process.closeInput();
    // Callgrind writes its totals as the process exits, so the file is read only after this wait.
    process.waitForSuccess();

    std::ifstream totals(output);
    std::string field;
    // Stays negative unless a total is read, which tells a missing or incomplete file from a real
    // count.
    double instructions = -1;
    while (totals >> field) {
        if (field == "totals:") {
            totals >> instructions;
        }
    }
    std::filesystem::remove(output);
    if (instructions < 0) {
        throw std::runtime_error("no instruction count from callgrind for " + peer.name);
    }
    return instructions;
}

} // namespace

Samples instructionsPerRoundTrip(
    const std::vector<Peer>& peers, const Placement& placement, std::uint32_t size, Bodies bodies)
{
    EchoExchange exchange(size, bodies);
    Samples samples(peers.size());
    for (std::size_t peer = 0; peer < peers.size(); ++peer) {
        const double few = countInstructions(peers[peer], placement, exchange, shortRun);
        const double many = countInstructions(peers[peer], placement, exchange, longRun);
        // Totals of 50 and 70 million give 20 million over 10000 extra trips, or 2000 each.
        samples[peer].push_back((many - few) / static_cast<double>(longRun - shortRun));
    }
    return samples;
}

} // namespace worker::bench
