#include "worker_run_modes.h"

#include "frames/frame_decoder.h"
#include "posix/io.h"
#include "start/launch.h"
#include "watchdog.h"

#include <worker/parent.h>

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
    parent::Launch launch;
    launch.commandLine = [&mode](int, int) { return mode.argv; };
    launch.onStandardStreams = true;
    const parent::Deadline deadline(stepTimeout);
    const auto start = Clock::now();
    parent::Launched run = parent::launch(launch);

    // worker-run takes in the whole message before the echo comes back, so
    // writing it all first cannot block on the reply.
    parent::writeAll(run.input.get(), mode.input, deadline, "worker-run's input");
    run.input.reset();
    std::string output(mode.expectedOutput + 1, '\0');
    const std::size_t received
        = parent::readFull(run.output.get(), output.data(), output.size(), deadline, "worker-run's output");
    const auto result = run.process.wait(deadline.left());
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
