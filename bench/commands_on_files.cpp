/*
 * Starts a set of commands together, with files for their standard streams, and measures the time
 * until all have ended. Each command is held by a Running, whose destructor cleans up: when an
 * exception leaves runTogether, the sessions of commands not yet seen to end are killed on the way
 * out.
 */
#include "commands_on_files.h"

#include "posix/deadline.h"
#include "start/child_process.h"

#include <chrono>
#include <csignal>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

extern char** environ;

namespace worker::bench {
namespace {

using Clock = std::chrono::steady_clock;

// One allowance for all commands of a call together, not for each.
constexpr std::chrono::seconds runTimeout{45};

// Puts `setting` in place of any value the variable already had. It must contain '=': without one
// the compared name would be empty and match, and so drop, every variable.
std::vector<std::string> environmentWith(const std::string& setting)
{
    std::vector<std::string> environment{setting};
    // Keeping the '=' stops TMPDIR= from also matching a longer name such as TMPDIR2.
    const std::string name = setting.substr(0, setting.find('=') + 1);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string_view(*variable).substr(0, name.size()) != name) {
            environment.emplace_back(*variable);
        }
    }
    return environment;
}

// A file that cannot be opened reads as empty.
std::string said(const std::filesystem::path& errors)
{
    std::ifstream file(errors);
    std::string text{std::istreambuf_iterator<char>(file), {}};
    return text.empty() ? "nothing on standard error" : "\"" + text.substr(0, 500) + "\"";
}

// A started command whose session is killed if it is given up on: a
// pipeline of processes (GNU parallel's jobs, worker-run's workers) ends
// with it rather than going on behind the run.
struct Running {
    parent::ChildProcess process;
    std::string name;
    std::filesystem::path errors;
    bool ended = false;

    ~Running()
    {
        // With a pid of 0 the call would signal the caller's own process group. Once a command has
        // ended, its number may belong to another process.
        if (process.pid() > 0 && !ended) {
            ::kill(-process.pid(), SIGKILL);
        }
    }
};

} // namespace

double runTogether(const std::vector<CommandOnFiles>& commands, const std::filesystem::path& directory)
{
    const std::vector<std::string> environment = environmentWith("TMPDIR=" + directory.string());
    const parent::Deadline deadline(runTimeout);
    std::deque<Running> running; // where they stay: a Running is not moved
    const auto start = Clock::now();
    for (const CommandOnFiles& command : commands) {
        std::filesystem::remove(command.output); // a file target is appended to
        Running& one = running.emplace_back();
        one.name = command.argv.front();
        one.errors = directory / ("errors-" + std::to_string(running.size()));
        parent::ChildOptions options;
        options.controls.environment = environment;
        options.controls.standardInput = parent::StreamTarget::file(command.input.string());
        options.controls.standardOutput = parent::StreamTarget::file(command.output.string());
        options.controls.standardError = parent::StreamTarget::file(one.errors.string());
        options.controls.confinement.newSession = true;
        options.controls.dieWithParent = true;
        std::filesystem::remove(one.errors);
        one.process = parent::ChildProcess::spawn(command.argv, options);
    }
    // Waiting in start order still finishes with the last exit, but a later command's failure is
    // reported only after the earlier ones have ended.
    for (Running& one : running) {
        const std::optional<parent::ExitResult> result = one.process.wait(deadline.left());
        if (!result) {
            throw std::runtime_error(one.name + " did not end within " + std::to_string(runTimeout.count()) + " s");
        }
        // Set before the status is looked at, so a command that failed is not signalled, while
        // others still running are.
        one.ended = true;
        if (*result != parent::ExitResult::exited(0)) {
            throw std::runtime_error(one.name + " failed: " + describe(*result) + ", and said " + said(one.errors));
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace worker::bench
