#include "peer_process.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace worker::bench {
namespace {

// The largest pipe an unprivileged process may ask for by default, so that
// large frames cross in as few pieces as the system allows.
constexpr int pipeSize = 1 << 20;

constexpr std::chrono::seconds exitTimeout{60};

parent::Pipe sizedPipe()
{
    parent::Pipe pipe = parent::makePipe();
    if (::fcntl(pipe.writeEnd.get(), F_SETPIPE_SZ, pipeSize) < 0) {
        throw std::system_error(errno, std::generic_category(), "F_SETPIPE_SZ");
    }
    return pipe;
}

} // namespace

PeerProcess::PeerProcess(const Command& command, const Placement& placement)
{
    parent::Pipe inbound = sizedPipe();
    parent::Pipe outbound = sizedPipe();
    std::vector<std::string> argv = command.before;
    argv.push_back(std::to_string(inbound.readEnd.get()));
    argv.push_back(std::to_string(outbound.writeEnd.get()));
    argv.insert(argv.end(), command.after.begin(), command.after.end());

    // The child inherits the CPU of the thread that forks it.
    if (placement.peerCpu != placement.driverCpu) {
        pinTo(placement.peerCpu);
    }
    parent::SpawnOptions options;
    options.inherited = {inbound.readEnd.get(), outbound.writeEnd.get()};
    process_ = parent::ChildProcess::spawn(argv, options);
    if (placement.peerCpu != placement.driverCpu) {
        pinTo(placement.driverCpu);
    }
    toPeer_ = std::move(inbound.writeEnd);
    fromPeer_ = std::move(outbound.readEnd);
}

void PeerProcess::waitForSuccess()
{
    const auto result = process_.wait(exitTimeout);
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
