// worker-bench
//
// What a message and a start-up cost with the worker, side by side with the
// limits for its system calls and with the stock interpreter, all driven the
// same way over the same pipes. Prints one Markdown table of medians and
// ratios to standard output, and its progress to standard error.

#include "alternation.h"
#include "cpu_placement.h"
#include "frame_traffic.h"
#include "instruction_count.h"
#include "peers.h"
#include "results_table.h"
#include "ssh_server.h"
#include "startup.h"
#include "watchdog.h"
#include "worker_run_modes.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace worker::bench;

constexpr std::chrono::milliseconds sliceTime{20};
constexpr int trafficRounds = 101;
constexpr int startupRounds = 101;

constexpr std::uint32_t roundTripSizes[] = {0, 64, 4 << 10, 64 << 10, 1 << 20, 16 << 20};
constexpr std::uint32_t largestSize = 16 << 20;
constexpr std::uint32_t pipelinedSize = 64;
constexpr std::size_t inFlight = 64;
constexpr std::uint32_t countedSize = 64;
constexpr std::uint32_t workerRunSize = 64 << 20;
constexpr std::uint32_t transportSizes[] = {64, 64 << 10, 1 << 20};
constexpr int workerRunRounds = 11;
constexpr int faultRounds = 11;
constexpr std::size_t faultRoundTrips = 2;
constexpr std::uint32_t confinedSizes[] = {0, 64, 4 << 10};

std::string sizeLabel(std::uint32_t size)
{
    if (size >= (1 << 20)) {
        return std::to_string(size >> 20) + " MiB";
    }
    if (size >= (1 << 10)) {
        return std::to_string(size >> 10) + " KiB";
    }
    return std::to_string(size) + " B";
}

void progress(const std::string& step)
{
    std::cerr << "worker-bench: " << step << std::endl;
}

// Every peer's echo, alive together so that they can take turns.
std::vector<PeerProcess> startEchoes(const std::vector<Peer>& peers, const Placement& placement)
{
    std::vector<PeerProcess> live;
    live.reserve(peers.size());
    for (const Peer& peer : peers) {
        live.emplace_back(peer.echo, placement);
    }
    return live;
}

// Closes each peer's input and waits for it to end well.
void endAll(std::vector<PeerProcess>& live)
{
    for (PeerProcess& peer : live) {
        peer.closeInput();
        peer.waitForSuccess();
    }
}

// Round trips per second with one message of `size` in flight, on every live
// peer in turn.
Row roundTripRow(std::vector<PeerProcess>& live, const Placement& placement, std::uint32_t size)
{
    const std::string measure = "round trips, " + sizeLabel(size) + ", " + placement.label();
    progress(measure);
    EchoExchange exchange(size, Bodies::Fresh);
    const Slice slice = [&exchange](PeerProcess& peer, std::size_t count) { return exchange.roundTrips(peer, count); };
    const bool large = size >= (1 << 20);
    return {measure + (large ? " (/s)" : " (k/s)"), alternate(live, slice, sliceTime, trafficRounds),
        large ? 1.0 : 1e-3, large ? 0 : 1, true};
}

// Minor page faults per round trip with one message of `size` in flight, on
// every live peer in turn: a buffer or a string mapped afresh for every
// message shows here, each of its pages faulted in on its first touch.
Row pageFaultRow(std::vector<PeerProcess>& live, const Placement& placement, std::uint32_t size)
{
    const std::string measure = "minor page faults per " + sizeLabel(size) + " round trip, " + placement.label();
    progress(measure);
    EchoExchange exchange(size, Bodies::Fresh);
    Samples faults(live.size());
    for (int round = 0; round < faultRounds; ++round) {
        rearmWatchdog();
        for (std::size_t i = 0; i < live.size(); ++i) {
            const std::size_t peer = (static_cast<std::size_t>(round) + i) % live.size();
            const long before = live[peer].minorFaults();
            exchange.roundTrips(live[peer], faultRoundTrips);
            faults[peer].push_back(static_cast<double>(live[peer].minorFaults() - before) / faultRoundTrips);
        }
    }
    return {measure, std::move(faults), 1, 0, false};
}

// Round trips through ssh to this machine, beside the same worker-run and
// the worker run locally. The sshd, started before the driver pinned
// itself, and what it runs may use every CPU, as another machine's would.
std::vector<Row> transportRows(const worker::ssh::SshServer& server, const Placement& placement)
{
    const std::vector<Peer> peers = transportPeers(server.client());
    std::vector<PeerProcess> live = startEchoes(peers, placement);
    std::vector<Row> rows;
    for (std::uint32_t size : transportSizes) {
        rows.push_back(roundTripRow(live, placement, size));
    }
    endAll(live);
    return rows;
}

// Rows for one placement, with all peers alive throughout. Leaves in
// `peakKiB` each peer's peak memory once the largest messages are through.
std::vector<Row> trafficRows(const std::vector<Peer>& peers, const Placement& placement, Samples& peakKiB)
{
    std::vector<PeerProcess> live = startEchoes(peers, placement);
    std::vector<Row> rows;
    for (std::uint32_t size : roundTripSizes) {
        rows.push_back(roundTripRow(live, placement, size));
        if (size == largestSize) {
            rows.push_back(pageFaultRow(live, placement, size));
            peakKiB.assign(peers.size(), {});
            for (std::size_t peer = 0; peer < live.size(); ++peer) {
                peakKiB[peer].push_back(static_cast<double>(live[peer].peakResidentKiB()));
            }
        }
    }
    const std::string measure = "messages, " + sizeLabel(pipelinedSize) + " × " + std::to_string(inFlight)
        + " in flight, " + placement.label();
    progress(measure);
    PipelinedExchange exchange(pipelinedSize, inFlight);
    const Slice slice = [&exchange](PeerProcess& peer, std::size_t count) { return exchange.messages(peer, count); };
    rows.push_back({measure + " (k/s)", alternate(live, slice, sliceTime, trafficRounds), 1e-3, 1, true});
    endAll(live);
    return rows;
}

// Peak memory of a fresh peer across `count` echoes of `size` bytes: where a
// body buffer is regrown for every frame, or strings pile up, it shows.
Samples peakMemoryAcross(
    const std::vector<Peer>& peers, const Placement& placement, std::uint32_t size, std::size_t count)
{
    EchoExchange exchange(size, Bodies::Fresh);
    Samples peakKiB(peers.size());
    for (std::size_t peer = 0; peer < peers.size(); ++peer) {
        rearmWatchdog();
        PeerProcess process(peers[peer].echo, placement);
        exchange.roundTrips(process, count);
        peakKiB[peer].push_back(static_cast<double>(process.peakResidentKiB()));
        process.closeInput();
        process.waitForSuccess();
    }
    return peakKiB;
}

std::vector<Row> startupRows(const std::vector<Peer>& peers, const Placement& placement, Samples& idlePeakKiB)
{
    progress("start-up, " + placement.label());
    StartupSamples samples = measureStartup(peers, placement, startupRounds);
    idlePeakKiB = std::move(samples.idlePeakKiB);
    return {
        {"start-up to first reply, " + placement.label() + " (ms)", std::move(samples.toFirstReply), 1e3, 3, false},
        {"start-up to exit, " + placement.label() + " (ms)", std::move(samples.toExit), 1e3, 3, false},
    };
}

// A fully confined worker beside the worker as it is, in one run: start-ups,
// then round trips of small messages.
std::vector<Row> confinementRows(const std::vector<Peer>& peers, const Placement& placement)
{
    Samples idlePeakKiB;
    std::vector<Row> rows = startupRows(peers, placement, idlePeakKiB);
    std::vector<PeerProcess> live = startEchoes(peers, placement);
    for (std::uint32_t size : confinedSizes) {
        rows.push_back(roundTripRow(live, placement, size));
    }
    endAll(live);
    return rows;
}

// Lays the rows of each placement side by side: a measure's rows together.
void interleave(std::vector<Row>& rows, std::vector<std::vector<Row>>& byPlacement)
{
    for (std::size_t row = 0; row < byPlacement.front().size(); ++row) {
        for (std::vector<Row>& placementRows : byPlacement) {
            rows.push_back(std::move(placementRows[row]));
        }
    }
}

void run()
{
    const std::vector<Peer> peers = worker::bench::peers();
    std::vector<std::string> names;
    for (const Peer& peer : peers) {
        names.push_back(peer.name);
    }
    const std::vector<Placement> where = placements();
    progress("an sshd of our own on 127.0.0.1");
    const worker::ssh::SshServer server;
    for (const Placement& placement : where) {
        progress(placement.label() + ": the driver on CPU " + std::to_string(placement.driverCpu)
            + ", the peers on CPU " + std::to_string(placement.peerCpu));
    }
    pinTo(where.front().driverCpu);

    // Start-ups first, while the driver is small: each spawn forks it.
    std::vector<Samples> idlePeakKiB(where.size());
    std::vector<std::vector<Row>> startup;
    for (std::size_t i = 0; i < where.size(); ++i) {
        startup.push_back(startupRows(peers, where[i], idlePeakKiB[i]));
    }
    std::vector<Samples> largePeakKiB(where.size());
    std::vector<std::vector<Row>> traffic;
    for (std::size_t i = 0; i < where.size(); ++i) {
        traffic.push_back(trafficRows(peers, where[i], largePeakKiB[i]));
    }
    // Just past the body buffer the worker keeps between frames, and well past it.
    const struct {
        std::uint32_t size;
        std::size_t count;
        const char* label;
    } memorySizes[] = {{(16 << 20) + 1, 40, "16 MiB + 1 B"}, {64 << 20, 10, "64 MiB"}};
    std::vector<Row> memoryRows;
    for (const auto& m : memorySizes) {
        const std::string measure
            = "peak memory across " + std::to_string(m.count) + " echoes of " + m.label + ", " + where.front().label();
        progress(measure);
        memoryRows.push_back(
            {measure + " (KiB)", peakMemoryAcross(peers, where.front(), m.size, m.count), 1, 0, false});
    }
    progress("instructions per round trip, under callgrind");
    Samples sameBody = instructionsPerRoundTrip(peers, where.front(), countedSize, Bodies::Same);
    Samples freshBodies = instructionsPerRoundTrip(peers, where.front(), countedSize, Bodies::Fresh);

    std::vector<Row> rows;
    interleave(rows, traffic);
    interleave(rows, startup);
    rows.push_back(
        {"peak memory idle, " + where.front().label() + " (KiB)", std::move(idlePeakKiB.front()), 1, 0, false});
    rows.push_back({"peak memory across " + sizeLabel(largestSize) + " echoes, " + where.front().label() + " (KiB)",
        std::move(largePeakKiB.front()), 1, 0, false});
    for (Row& row : memoryRows) {
        rows.push_back(std::move(row));
    }
    rows.push_back({"instructions per " + sizeLabel(countedSize) + " round trip, the same body", std::move(sameBody), 1,
        0, false});
    rows.push_back({"instructions per " + sizeLabel(countedSize) + " round trip", std::move(freshBodies), 1, 0, false});
    printTable(std::cout, names, rows);

    // Confinement is measured against the worker itself: every layer beside
    // none.
    std::cout << '\n';
    std::vector<std::string> confinementNames;
    const std::vector<Peer> confined = confinementPeers();
    for (const Peer& peer : confined) {
        confinementNames.push_back(peer.name);
    }
    printTable(std::cout, confinementNames, confinementRows(confined, where.front()));

    // worker-run is measured against itself: lines mode beside raw mode.
    progress("worker-run, lines mode and raw mode");
    std::cout << '\n';
    printTable(std::cout, {"lines mode", "raw mode"},
        {{"worker-run, one " + sizeLabel(workerRunSize) + " message there and back, " + where.front().label() + " (ms)",
            workerRunModes(workerRunSize, workerRunRounds), 1e3, 0, false}});

    // What a remote worker's transport costs: ssh, with worker-run at its far end.
    progress("round trips through ssh, " + where.back().label());
    std::cout << '\n';
    std::vector<std::string> transportNames;
    for (const Peer& peer : transportPeers(server.client())) {
        transportNames.push_back(peer.name);
    }
    printTable(std::cout, transportNames, transportRows(server, where.back()));
}

} // namespace

int main()
{
    // A peer that dies must show as a failed write, not end the run unseen.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        run();
    } catch (const std::exception& error) {
        std::cerr << "worker-bench: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
