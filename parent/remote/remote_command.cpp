#include "remote/remote_command.h"

#include <stdexcept>

namespace worker::parent {

std::vector<std::string> remoteCommand(const WorkerOptions& options)
{
    if (!options.extraArguments.empty()) {
        throw std::invalid_argument("a remote worker takes no extra arguments");
    }
    if (options.ignoreSigpipe) {
        throw std::invalid_argument("a remote worker cannot be started with SIGPIPE ignored");
    }
    // The controls reach only the launcher, whose input and output are the
    // pipes and which confinement meant for the worker would stop.
    const ProcessControls& controls = options.controls;
    if (controls.standardInput.kind != StreamTarget::Kind::Inherit
        || controls.standardOutput.kind != StreamTarget::Kind::Inherit) {
        throw std::invalid_argument("a remote worker's standard input and output carry its messages");
    }
    if (controls.confinement.any()) {
        throw std::invalid_argument("a remote worker cannot be confined from here");
    }
    if (options.remote->grace <= std::chrono::milliseconds(0)) {
        throw std::invalid_argument("a remote worker's grace period must be positive");
    }
    std::vector<std::string> command{
        options.remote->workerRun, "--far-end", "--grace=" + std::to_string(options.remote->grace.count())};
    if (options.nonBlockingInbound) {
        command.push_back("--nonblock-read");
    }
    if (options.nonBlockingOutbound) {
        command.push_back("--nonblock-write");
    }
    command.push_back(options.script);
    return command;
}

} // namespace worker::parent
