#pragma once

#include <worker/parent.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace worker::soak {

// One worker's share of the soak.
struct RoundPlan {
    std::uint64_t seed;
    std::size_t frames;
    std::size_t largest; // the largest message, in bytes
    bool nonBlockingInbound;
    bool nonBlockingOutbound;
};

struct RoundResult {
    std::size_t framesSent = 0;
    std::size_t bytesSent = 0;  // message bytes, headers not counted
    std::size_t piecesSent = 0; // writes the stream was cut into
    std::size_t framesBack = 0; // each equal to the one sent
    std::size_t bytesBack = 0;
    std::size_t peakKiB = 0; // the worker's VmHWM once it had echoed all
    std::optional<parent::ExitResult> exit;
    std::string loss; // what went wrong; empty when nothing did
};

// Starts the echo script under the worker, writes it the round's frames as
// one stream cut at random points with random pauses, and checks every byte
// that comes back.
RoundResult runRound(const RoundPlan& plan);

} // namespace worker::soak
