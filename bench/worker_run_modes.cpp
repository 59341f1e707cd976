#include "worker_run_modes.h"

#include "child_process.h"
#include "frames.h"
#include "unique_fd.h"
#include "watchdog.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace worker::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds stepTimeout{60};

struct Mode {
    std::vector<std::string> argv;
    std::string input;          // the message, as this mode writes it
    std::size_t expectedOutput; // the same message, as it comes back
};

// One run of worker-run from its start to its exit.
double carryOnce(const Mode& mode)
{
    parent::Pipe input = parent::makePipe();
    parent::Pipe output = parent::makePipe();
    parent::SpawnOptions options;
    options.standardStreams = {input.readEnd.get(), output.writeEnd.get(), 2};
    const auto start = Clock::now();
    parent::ChildProcess run = parent::ChildProcess::spawn(mode.argv, options);
    input.readEnd.reset();
    output.writeEnd.reset();
    parent::setNonBlocking(input.writeEnd.get(), true);
    parent::setNonBlocking(output.readEnd.get(), true);

    // worker-run takes in the whole message before the echo comes back, so
    // writing it all first cannot block on the reply.
    parent::writeAll(input.writeEnd.get(), mode.input, stepTimeout);
    input.writeEnd.reset();
    const std::size_t received = parent::readUpTo(output.readEnd.get(), mode.expectedOutput + 1, stepTimeout).size();
    const auto result = run.wait(stepTimeout);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (received != mode.expectedOutput || result != parent::ExitResult::exited(0)) {
        throw std::runtime_error("worker-run did not carry the message back whole");
    }
    return seconds;
}

} // namespace

Samples workerRunModes(std::uint32_t size, int rounds)
{
    const std::string echo = BENCH_SCRIPTS "/echo.lua";
    const std::string body(size, 'x');
    const std::vector<Mode> modes{
        {{WORKER_RUN_BINARY, echo}, body + '\n', size + 1U},
        {{WORKER_RUN_BINARY, "--raw", echo}, parent::encodeFrame(body), parent::frameHeaderSize + size},
    };
    Samples seconds(modes.size());
    for (int round = 0; round < rounds; ++round) {
        rearmWatchdog();
        for (std::size_t i = 0; i < modes.size(); ++i) {
            const std::size_t mode = (static_cast<std::size_t>(round) + i) % modes.size();
            seconds[mode].push_back(carryOnce(modes[mode]));
        }
    }
    return seconds;
}

} // namespace worker::bench
