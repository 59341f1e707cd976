#pragma once

#include "posix/unique_fd.h"

#include <worker/exit_result.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace worker::parent {

class ChildSetup;

// What the child process is given besides its command line. All of it is
// prepared in the parent and applied in the child between fork and exec.
struct SpawnOptions {
    // The only descriptors besides the standard streams that reach the child,
    // under the same numbers.
    std::vector<int> inherited;
    // Start the child with SIGPIPE ignored rather than at its default.
    bool ignoreSigpipe = false;
    // The descriptors that become the child's standard input, output and error.
    std::array<int, 3> standardStreams{0, 1, 2};
    // The library's own further steps between fork and exec (a worker's
    // process controls), and the environment to exec with; none when null.
    const ChildSetup* setup = nullptr;
};

// A started child process. Destroying one that has not been reaped kills and
// reaps it, so no path leaves a zombie or a stray child behind.
class ChildProcess {
public:
    // Runs argv[0] (a path: no search of PATH) with `argv`; throws
    // std::system_error, naming the program, when it cannot start.
    static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

    ChildProcess() = default; // no process
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }
    // The child's pidfd, opened once where the child is made: readable once
    // it has ended, and a way to signal it that cannot reach a process that
    // took its number later.
    int pidFd() const noexcept { return pidFd_.get(); }

    // The exit, once it has happened within `timeout`; nothing otherwise.
    // Throws std::logic_error when there is no process.
    std::optional<ExitResult> wait(std::chrono::milliseconds timeout);

    // Kills the child with SIGKILL if it still runs, and reaps it. Throws
    // std::logic_error when there is no process.
    ExitResult kill();

private:
    explicit ChildProcess(pid_t pid) noexcept
        : pid_(pid)
    {
    }
    // Throws std::logic_error unless a process was started: pid -1 would
    // mean every process we may signal.
    void requireProcess() const;
    void killAndReap() noexcept;

    pid_t pid_ = -1;
    UniqueFd pidFd_; // readable once the child has ended
    std::optional<ExitResult> result_;
};

} // namespace worker::parent
