#pragma once

#include <worker/parent.h>

#include <chrono>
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
