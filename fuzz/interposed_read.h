#pragma once

#include "simulated_pipe.h"

namespace worker::fuzz {

// The descriptor the frame reader is given: read() on it is answered by the
// simulated pipe. The frame reader's code is the worker's own, unchanged; it
// reaches this through the C library's symbol, which the fuzz target defines.
constexpr int simulatedFd = 1000;

// Routes read() on `simulatedFd` to `pipe` while it lives.
class InterposedRead {
public:
    explicit InterposedRead(SimulatedPipe& pipe);
    ~InterposedRead();
    InterposedRead(const InterposedRead&) = delete;
    InterposedRead& operator=(const InterposedRead&) = delete;
};

} // namespace worker::fuzz
