#include "memory_to_start.h"

#include <cstdint>
#include <exception>

namespace worker::run {
namespace {

constexpr std::uint64_t mebibyte = 1 << 20;
// Past this the limit is not what stops the worker.
constexpr std::uint64_t largest = std::uint64_t{64} << 30;

// Whether the worker starts on an empty script under a memory limit of
// `bytes`: it ends by itself, the script run, or refused by the loader (a
// confined worker may not be let read /dev/null), its state made either way.
bool startsUnder(const RunOptions& options, std::uint64_t bytes)
{
    parent::WorkerOptions worker = workerOptionsFor(options);
    worker.script = "/dev/null";
    // What the loader says of a failed start is not for the user.
    worker.controls.standardOutput = parent::StreamTarget::null();
    worker.controls.standardError = parent::StreamTarget::null();
    worker.controls.limits.memory = bytes;
    try {
        parent::WorkerProcess process(worker);
        process.closeInput();
        const auto ended = process.wait(std::chrono::seconds(10));
        return ended && (ended->status() == ExitStatus::Finished || ended->status() == ExitStatus::LoadFailed);
    } catch (const std::exception&) {
        return false;
    }
}

// As --memory-limit takes it.
std::string inUnits(std::uint64_t bytes)
{
    if (bytes % mebibyte == 0) {
        return std::to_string(bytes / mebibyte) + "M";
    }
    return bytes % 1024 == 0 ? std::to_string(bytes / 1024) + "K" : std::to_string(bytes);
}

} // namespace

std::optional<std::string> memoryLimitTooSmall(const RunOptions& options)
{
    const auto& given = options.controls.limits.memory;
    if (!given || !options.hosts.empty() || startsUnder(options, *given)) {
        return std::nullopt;
    }
    // Doubling to a limit it starts under, then halving the gap down to a
    // MiB: the cgroup's count varies from start to start by more than a
    // finer figure would say.
    std::uint64_t tooSmall = *given;
    std::uint64_t enough = *given;
    do {
        enough = enough < mebibyte ? mebibyte : enough * 2;
        if (enough > largest) {
            return std::nullopt;
        }
    } while (!startsUnder(options, enough));
    while (enough - tooSmall > mebibyte) {
        const std::uint64_t middle = (tooSmall + (enough - tooSmall) / 2 + mebibyte - 1) / mebibyte * mebibyte;
        if (middle >= enough) {
            break;
        }
        (startsUnder(options, middle) ? enough : tooSmall) = middle;
    }
    return "the memory limit is too small for the worker to start: it starts under --memory-limit=" + inUnits(enough)
        + ", not " + inUnits(*given);
}

} // namespace worker::run
