#pragma once

#include <cstdint>
#include <optional>

namespace worker {

// worker <readFd> <writeFd> <scriptPath> [ignored...]
struct CommandLine {
    std::int32_t readFd;
    std::int32_t writeFd;
    const char* scriptPath;

    // Nothing when fewer than three arguments follow the program name.
    static std::optional<CommandLine> parse(int argc, char* argv[]);
};

// A descriptor number as given on the command line: strtol rules in base 10
// (leading blanks and a sign accepted, parsing stops at the first non-digit,
// no digits gives 0), truncated to 32 bits. Nothing checks it.
std::int32_t parseDescriptor(const char* text);

} // namespace worker
