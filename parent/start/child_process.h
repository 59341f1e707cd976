#pragma once

#include "confinement/worker_cgroup.h"
#include "posix/unique_fd.h"
#include "start/child_plan.h"
#include "start/output_capture.h"

#include <worker/exit_result.h>
#include <worker/process_controls.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace worker::parent {

// A started child process. Destroying one that has not been reaped kills and
// reaps it, so no path leaves a zombie or a stray child behind.
class ChildProcess {
public:
    // Runs argv[0] (a path: no search of PATH) with `argv`, as `options`
    // say; throws std::system_error, naming the program or the step that
    // failed, when it cannot start (see ChildPlan).
    static ChildProcess spawn(const std::vector<std::string>& argv, const ChildOptions& options = {});

    ChildProcess() = default; // no process
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    // Under the namespaces layer, the child is the worker's reaper, which
    // passes signals on to the worker and ends soon after it.
    pid_t pid() const noexcept { return pid_; }
    // The child's pidfd, opened once where the child is made: readable once
    // it has ended, and a way to signal it that cannot reach a process that
    // took its number later.
    int pidFd() const noexcept { return pidFd_.get(); }
    // The confinement layers that hold it.
    ConfinementInForce confinement() const noexcept { return confinement_; }

    // The exit, once it has happened within `timeout`; nothing otherwise.
    // A captured output has then been handed over to its last line, and the
    // child's cgroup removed. Under the namespaces layer it is the worker's,
    // as its reaper gives it (the reaper's own when it was killed first).
    // Throws std::logic_error when there is no process.
    std::optional<ExitResult> wait(std::chrono::milliseconds timeout);

    // Kills the child with SIGKILL if it still runs, and reaps it. Throws
    // std::logic_error when there is no process.
    ExitResult kill();

private:
    // Throws std::logic_error unless a process was started.
    void requireProcess() const;
    // Reaps the child, which has ended, finishes its capture and removes its
    // cgroup.
    ExitResult reap();
    void killAndReap() noexcept;
    // What the reaper says of the worker's ending, if it said it.
    std::optional<ExitResult> reapersWord() const noexcept;

    pid_t pid_ = -1;
    UniqueFd pidFd_; // readable once the child has ended
    ConfinementInForce confinement_;
    // Before the result: the thread that reads the child's captured output.
    std::unique_ptr<OutputCapture> capture_;
    UniqueFd ending_; // under the namespaces layer: the reaper's record of the worker's ending
    std::optional<WorkerCgroup> cgroup_;
    std::optional<ExitResult> result_;
};

} // namespace worker::parent
