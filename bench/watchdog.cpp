/*
 * Ends the process when SIGALRM comes before the next re-arm.
 */
#include "watchdog.h"

#include <csignal>
#include <unistd.h>

namespace worker::bench {
namespace {

constexpr unsigned stepSeconds = 60;

void expire(int /*signal*/)
{
    static constexpr char message[] = "worker-bench: a step took longer than a minute\n";
    // Only write and _exit are called, since stdio and exit are not async-signal-safe.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(1);
}

} // namespace

void rearmWatchdog()
{
    std::signal(SIGALRM, expire);
    ::alarm(stepSeconds);
}

} // namespace worker::bench
