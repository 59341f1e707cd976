#pragma once

#include "posix/unique_fd.h"

#include <array>
#include <csignal>
#include <optional>

namespace worker::run {

// The signals that ask worker-run to stop: SIGTERM, SIGINT, SIGHUP, SIGQUIT.
// They are blocked from the start, before any thread is made, so that every
// thread holds them back, and read from one descriptor that worker-run's
// loops poll: the relay passes each on to its worker, the jobs loop shuts its
// pool down. A signal that was ignored when worker-run started is left out,
// so it stays ignored, by worker-run and by the workers it starts. A worker
// starts with its signal mask cleared, so it gets the others as they come.
class StopSignals {
public:
    // Throws std::system_error when the descriptor cannot be made.
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // Drops the stop signals that came and were not taken, and restores the
    // signal mask.
    ~StopSignals();

    // Readable while a stop signal waits to be taken.
    int fd() const noexcept { return fd_.get(); }
    // A stop signal that has come, if one has; never waits.
    std::optional<int> take();

    static constexpr std::array<int, 4> signals{SIGTERM, SIGINT, SIGHUP, SIGQUIT};

private:
    sigset_t previousMask_{};
    parent::UniqueFd fd_;
};

} // namespace worker::run
