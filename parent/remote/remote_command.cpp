#include "remote/remote_command.h"

#include <filesystem>
#include <stdexcept>

namespace worker::parent {
namespace {

// `word` as one word of a POSIX shell's command line, whatever it holds:
// in single quotes, inside which only the quote itself needs care.
std::string quotedForShell(const std::string& word)
{
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

bool handsToShell(const WorkerOptions& options)
{
    switch (options.remote->launcher) {
    case LauncherKind::RemoteShell:
        return true;
    case LauncherKind::Direct:
        return false;
    case LauncherKind::Guess:
        break;
    }
    return !options.prefix.empty() && std::filesystem::path(options.prefix.front()).filename() == "ssh";
}

} // namespace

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
    if (options.remote->heartbeat < std::chrono::milliseconds(0)) {
        throw std::invalid_argument("a remote worker's heartbeat period must not be negative");
    }
    std::vector<std::string> command{
        options.remote->workerRun, "--far-end", "--grace=" + std::to_string(options.remote->grace.count())};
    if (options.remote->heartbeat > std::chrono::milliseconds(0)) {
        command.push_back("--heartbeat=" + std::to_string(options.remote->heartbeat.count()));
    }
    if (options.nonBlockingInbound) {
        command.push_back("--nonblock-read");
    }
    if (options.nonBlockingOutbound) {
        command.push_back("--nonblock-write");
    }
    command.insert(command.end(), options.remote->controls.begin(), options.remote->controls.end());
    // A script path that starts with '-' is no option.
    command.push_back("--");
    command.push_back(options.script);
    if (handsToShell(options)) {
        for (std::string& word : command) {
            word = quotedForShell(word);
        }
    }
    return command;
}

} // namespace worker::parent
