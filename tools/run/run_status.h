#pragma once

namespace worker::run {

// worker-run's exit status when it failed itself: a wrong command line, a
// worker that cannot start, an input or output error, raw input that ended
// inside a frame.
constexpr int ownFailure = 125;

// Its status when signal N killed the worker or stopped worker-run, as a
// shell reports a process that N killed.
constexpr int signalStatus(int signal)
{
    return 128 + signal;
}

} // namespace worker::run
