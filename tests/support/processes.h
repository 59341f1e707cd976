#pragma once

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

} // namespace worker::testing
