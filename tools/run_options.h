#pragma once

#include <worker/parent.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace worker::run {

enum class Mode { Lines, Raw };

struct RunOptions {
    Mode mode = Mode::Lines;
    std::chrono::milliseconds timeout = parent::forever;
    bool nonBlockingInbound = false;
    bool nonBlockingOutbound = false;
    std::string workerBinary;
    std::string script;
    // With 1 or more, the messages are requests spread over that many
    // workers, and the time-out is each request's.
    std::size_t jobs = 0;
    bool unordered = false; // replies printed as they come, not in input order
    bool help = false;
};

// A command line that cannot be run; the text says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

extern const char* const usage;

// Throws UsageError.
RunOptions parseRunOptions(int argc, char* argv[]);

} // namespace worker::run
