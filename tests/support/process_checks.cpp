/*
 * Probes for processes with calls that are meant to fail: the check succeeds when errno says there
 * is nothing to wait for or to signal.
 */
#include "process_checks.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace worker::testing {

::testing::AssertionResult reapedAndGone(pid_t pid)
{
    if (pid <= 0) {
        return ::testing::AssertionFailure() << "no process id";
    }
    errno = 0;
    // A running child gives 0, a zombie its pid, and is reaped here.
    if (::waitpid(pid, nullptr, WNOHANG) != -1 || errno != ECHILD) {
        return ::testing::AssertionFailure() << "process " << pid << " is still a child";
    }
    // Signal 0 only tests for existence; EPERM would still mean a process.
    if (::kill(pid, 0) != -1 || errno != ESRCH) {
        return ::testing::AssertionFailure() << "process " << pid << " still exists";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult noChildren()
{
    errno = 0;
    const pid_t child = ::waitpid(-1, nullptr, WNOHANG);
    if (child != -1 || errno != ECHILD) {
        return ::testing::AssertionFailure() << "a child is left" << (child > 0 ? " (now reaped)" : "");
    }
    return ::testing::AssertionSuccess();
}

} // namespace worker::testing
