#include "peer_process.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace worker::bench {
namespace {

// The largest pipe an unprivileged process may ask for by default, so that
// large frames cross in as few pieces as the system allows.
constexpr int pipeSize = 1 << 20;

constexpr std::chrono::seconds exitTimeout{60};

// Every peer gets the same pipes, and the driver's ends block.
parent::Launch launchFor(const Command& command)
{
    parent::Launch launch;
    if (command.onStandardStreams) {
        std::vector<std::string> words = command.before;
        words.insert(words.end(), command.after.begin(), command.after.end());
        launch.commandLine = [words = std::move(words)](int, int) { return words; };
        launch.onStandardStreams = true;
    } else {
        launch.commandLine = parent::descriptorsBetween(command.before, command.after);
    }
    launch.process.controls = command.controls;
    launch.process.executable = command.before.front();
    launch.process.script = command.after.empty() ? std::string() : command.after.front();
    for (parent::PipeOptions* pipe : {&launch.input, &launch.output}) {
        pipe->size = pipeSize;
        pipe->parentNonBlocking = false;
    }
    return launch;
}

} // namespace

PeerProcess::PeerProcess(const Command& command, const Placement& placement)
{
    // The child inherits the CPU of the thread that forks it.
    if (placement.peerCpu != placement.driverCpu) {
        pinTo(placement.peerCpu);
    }
    peer_ = parent::launch(launchFor(command));
    if (placement.peerCpu != placement.driverCpu) {
        pinTo(placement.driverCpu);
    }
}

void PeerProcess::waitForSuccess()
{
    const auto result = peer_.process.wait(exitTimeout);
    if (!result) {
        throw std::runtime_error("a peer did not end: " + std::to_string(pid()));
    }
    if (*result != parent::ExitResult::exited(0)) {
        throw std::runtime_error("a peer failed: " + parent::describe(*result));
    }
}

long PeerProcess::peakResidentKiB() const
{
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    std::string field;
    while (status >> field) {
        if (field == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    throw std::runtime_error("no VmHWM for process " + std::to_string(pid()));
}

} // namespace worker::bench
