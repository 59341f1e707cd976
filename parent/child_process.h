#pragma once

#include "unique_fd.h"

#include <worker/parent.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace worker::parent {

class ChildSetup;

struct SpawnOptions {
    // The only descriptors besides the standard streams that reach the child.
    std::vector<int> inherited;
    // Start the child with SIGPIPE ignored rather than at its default.
    bool ignoreSigpipe = false;
    // The descriptors that become the child's standard input, output and error.
    std::array<int, 3> standardStreams{0, 1, 2};
    // Further steps between fork and exec, and the environment; none when null.
    const ChildSetup* setup = nullptr;
};

// A started child process. Destroying one that has not been reaped kills and
// reaps it, so no path leaves a zombie or a stray child behind.
class ChildProcess {
public:
    // Runs argv[0] with `argv`; throws std::system_error, naming the program,
    // when it cannot start.
    static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

    ChildProcess() = default; // no process
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }

    // The exit, once it has happened within `timeout`; nothing otherwise.
    std::optional<ExitResult> wait(std::chrono::milliseconds timeout);

    // Kills the child with SIGKILL if it still runs, and reaps it.
    ExitResult kill();

private:
    explicit ChildProcess(pid_t pid) noexcept
        : pid_(pid)
    {
    }
    void killAndReap() noexcept;

    pid_t pid_ = -1;
    UniqueFd pidFd_; // readable once the child has ended
    std::optional<ExitResult> result_;
};

} // namespace worker::parent
