#pragma once

#include "posix/unique_fd.h"

#include <array>
#include <csignal>
#include <optional>

namespace worker::run {

// The signals that ask worker-run to stop (SIGTERM, SIGINT, SIGHUP,
// SIGQUIT), passed on to the worker, so that stopping worker-run stops its
// worker too instead of leaving it behind. A signal the caller had ignored
// stays ignored, by worker-run and the worker alike.
class PassedOnSignals {
public:
    // Installs the handlers and holds the signals back until passOnTo, so
    // that one arriving while the worker starts waits for it.
    PassedOnSignals();
    PassedOnSignals(const PassedOnSignals&) = delete;
    PassedOnSignals& operator=(const PassedOnSignals&) = delete;
    // Restores the handlers and the signal mask.
    ~PassedOnSignals();

    // From now on each signal goes on to the worker whose pidfd is `pidFd`,
    // one already held back included. Signals follow the process, not its
    // number, so one that comes after the worker is reaped reaches nobody.
    void passOnTo(int pidFd);

    // The last signal that came, if any.
    std::optional<int> received() const;

    static constexpr std::array<int, 4> signals{SIGTERM, SIGINT, SIGHUP, SIGQUIT};

private:
    std::array<struct sigaction, signals.size()> previous_{};
    sigset_t previousMask_{};
    parent::UniqueFd worker_; // a pidfd
};

} // namespace worker::run
