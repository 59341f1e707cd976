// worker-soak [--seconds N] [--frames N] [--largest BYTES] [--seed N]
//
// Runs the echo script under one worker after another, each on a different
// mix of blocking and non-blocking ends, sends it a long random stream of
// frames cut at random points with random pauses, and checks every byte that
// comes back. Stops after N seconds (default 60) or N frames (default 20000),
// whichever comes first; the exit status is 0 when nothing was lost.

#include "soak_round.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <string>

namespace {

using namespace worker::soak;
using Clock = std::chrono::steady_clock;

struct Options {
    std::chrono::seconds duration{60};
    std::size_t frames = 20000;
    std::size_t largest = 6 << 20;
    std::uint64_t seed = std::random_device{}();
};

bool parse(int argc, char* argv[], Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string value = argv[i + 1];
        if (std::strcmp(argv[i], "--seconds") == 0) {
            options.duration = std::chrono::seconds(std::stoul(value));
        } else if (std::strcmp(argv[i], "--frames") == 0) {
            options.frames = std::stoul(value);
        } else if (std::strcmp(argv[i], "--largest") == 0) {
            options.largest = std::stoul(value);
        } else if (std::strcmp(argv[i], "--seed") == 0) {
            options.seed = std::stoull(value);
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

const char* blocking(bool nonBlocking)
{
    return nonBlocking ? "non-blocking" : "blocking";
}

} // namespace

int main(int argc, char* argv[])
{
    Options options;
    try {
        if (!parse(argc, argv, options)) {
            std::cerr << "usage: worker-soak [--seconds N] [--frames N] [--largest BYTES] [--seed N]\n";
            return 2;
        }
    } catch (const std::exception&) {
        std::cerr << "worker-soak: the options take whole numbers\n";
        return 2;
    }
    std::cout << "soak: seed " << options.seed << ", at most " << options.duration.count() << " s and "
              << options.frames << " frames, messages of 0 to " << options.largest << " bytes\n";

    std::mt19937_64 random(options.seed);
    const auto start = Clock::now();
    RoundResult total;
    int rounds = 0;
    while (total.framesSent < options.frames && Clock::now() - start < options.duration) {
        // The four mixes of blocking and non-blocking ends take turns.
        const RoundPlan plan{random(), std::min<std::size_t>(options.frames - total.framesSent, 50 + random() % 351),
            options.largest, (rounds & 1) != 0, (rounds & 2) != 0};
        RoundResult round;
        try {
            round = runRound(plan);
        } catch (const std::exception& error) {
            round.loss = error.what();
        }
        ++rounds;
        std::cout << "round " << rounds << ", inbound " << blocking(plan.nonBlockingInbound) << ", outbound "
                  << blocking(plan.nonBlockingOutbound) << ": sent " << round.framesSent << " frames ("
                  << round.bytesSent << " bytes) in " << round.piecesSent << " pieces, " << round.framesBack
                  << " came back equal; worker peak " << round.peakKiB << " KiB" << std::endl;
        total.framesSent += round.framesSent;
        total.bytesSent += round.bytesSent;
        total.piecesSent += round.piecesSent;
        total.framesBack += round.framesBack;
        total.bytesBack += round.bytesBack;
        total.peakKiB = std::max(total.peakKiB, round.peakKiB);
        if (!round.loss.empty()) {
            std::cout << "soak: LOSS in round " << rounds << ": " << round.loss << '\n';
            return 1;
        }
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    std::cout << "soak: sent " << total.framesSent << " frames, " << total.bytesSent << " bytes, in "
              << total.piecesSent << " pieces to " << rounds << " workers in " << took.count() << " s\n"
              << "soak: received " << total.framesBack << " frames, " << total.bytesBack
              << " bytes, every one equal to what was sent\n"
              << "soak: worker peak memory (VmHWM) at most " << total.peakKiB << " KiB\n";
    return 0;
}
