#include "passed_on_signals.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace worker::run {
namespace {

// Shared with the handler, which may run between any two instructions.
volatile sig_atomic_t workerPidFd = -1;
volatile sig_atomic_t lastSignal = 0;

void passOn(int signal)
{
    const int savedErrno = errno;
    lastSignal = signal;
    if (workerPidFd >= 0) {
        ::syscall(SYS_pidfd_send_signal, static_cast<int>(workerPidFd), signal, nullptr, 0U);
    }
    errno = savedErrno;
}

sigset_t signalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : PassedOnSignals::signals) {
        sigaddset(&set, signal);
    }
    return set;
}

} // namespace

PassedOnSignals::PassedOnSignals()
{
    const sigset_t held = signalSet();
    ::sigprocmask(SIG_BLOCK, &held, &previousMask_);
    for (std::size_t i = 0; i < signals.size(); ++i) {
        ::sigaction(signals[i], nullptr, &previous_[i]);
        if (previous_[i].sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = passOn;
        action.sa_mask = held;
        // So that calls which do not expect EINTR, such as writing a line to
        // standard error, are not cut short.
        action.sa_flags = SA_RESTART;
        ::sigaction(signals[i], &action, nullptr);
    }
}

PassedOnSignals::~PassedOnSignals()
{
    workerPidFd = -1;
    // The handlers go first, so that a signal still held back takes its old
    // course once the mask is restored.
    for (std::size_t i = 0; i < signals.size(); ++i) {
        ::sigaction(signals[i], &previous_[i], nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
}

void PassedOnSignals::passOnTo(int pidFd)
{
    // A copy of its own, since the signals may still come once the worker
    // and its descriptor are gone.
    worker_.reset(::fcntl(pidFd, F_DUPFD_CLOEXEC, 0));
    if (!worker_) {
        throw std::system_error(errno, std::generic_category(), "cannot watch the worker");
    }
    workerPidFd = worker_.get();
    const sigset_t held = signalSet();
    ::sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

std::optional<int> PassedOnSignals::received() const
{
    return lastSignal != 0 ? std::optional<int>(lastSignal) : std::nullopt;
}

} // namespace worker::run
