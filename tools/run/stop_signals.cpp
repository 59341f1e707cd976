/*
 * Blocks the stop signals that are not ignored and turns them into reads from a signalfd, which
 * take() empties one at a time. The mask saved by the constructor is put back by the destructor,
 * after the pending signals are drained.
 */
#include "stop_signals.h"

#include <cerrno>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace worker::run {

StopSignals::StopSignals()
{
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : signals) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler != SIG_IGN) {
            sigaddset(&held, signal);
        }
    }
    ::pthread_sigmask(SIG_BLOCK, &held, &previousMask_);
    fd_.reset(::signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_) {
        // The destructor does not run when a constructor throws, so the mask is restored here,
        // with errno copied before another call can change it.
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        throw std::system_error(error, std::generic_category(), "signalfd");
    }
}

StopSignals::~StopSignals()
{
    // Once worker-run has settled on its status, a late stop signal must not
    // end it by its default action instead.
    while (take()) {}
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

std::optional<int> StopSignals::take()
{
    signalfd_siginfo info{};
    if (::read(fd_.get(), &info, sizeof info) != sizeof info) {
        return std::nullopt;
    }
    return static_cast<int>(info.ssi_signo);
}

} // namespace worker::run
