#pragma once

#include "posix/unique_fd.h"

#include <chrono>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace worker::testing {

// The process exists and has not ended: neither gone nor a zombie.
bool isRunning(pid_t pid);

// Every running descendant of `root`, by default this process.
std::vector<pid_t> runningDescendants(pid_t root = ::getpid());

// While it lives, orphans pass to this process rather than to init, so a
// process that outlives its parent is still among runningDescendants(). On
// destruction it kills and reaps every child this process still has, so it
// is only for a test whose own children are gone by then.
class OrphanReaper {
public:
    OrphanReaper();
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;
    ~OrphanReaper();
};

// A process that is not this one's child (a worker that a child of the test
// or worker-run started), watched through a pidfd, so that neither a check
// nor the clean-up can reach a process that reuses its number. Destroying it
// kills the process, so a failing check leaves nothing running.
class WatchedProcess {
public:
    // Watches nothing when the process has already gone and been reaped.
    explicit WatchedProcess(pid_t pid);
    ~WatchedProcess();

    // Whether it could be watched at all: false once it was gone already.
    bool watched() const noexcept { return static_cast<bool>(pidFd_); }
    // Whether it has ended (or was never watched), or does within `within`.
    bool ended(std::chrono::milliseconds within = std::chrono::milliseconds(0)) const;

private:
    parent::UniqueFd pidFd_;
};

} // namespace worker::testing
