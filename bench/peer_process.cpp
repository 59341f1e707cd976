#include "peer_process.h"

#include "posix/io.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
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
    std::string preamble(command.preamble, '\0');
    if (parent::readFull(output(), preamble.data(), preamble.size(), parent::Deadline(exitTimeout), "a peer's preamble")
        != preamble.size()) {
        throw std::runtime_error("a peer ended before its first frame: " + std::to_string(pid()));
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

long PeerProcess::minorFaults() const
{
    std::ifstream stat("/proc/" + std::to_string(pid()) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
    // The command's name, in parentheses, may hold spaces: the fields that
    // follow it are counted from its end. minflt is the 10th field, the
    // state the 3rd.
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) {
        throw std::runtime_error("no /proc stat for process " + std::to_string(pid()));
    }
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    for (int skipped = 3; skipped < 10; ++skipped) {
        fields >> field;
    }
    long faults = -1;
    if (!(fields >> faults)) {
        throw std::runtime_error("no minor faults in /proc stat for process " + std::to_string(pid()));
    }
    return faults;
}

} // namespace worker::bench
