#pragma once

#include "posix/unique_fd.h"

#include <cstdint>
#include <string>
#include <vector>

namespace worker::parent {

// What a confined worker may reach in the file system.
struct LandlockPaths {
    std::string workerBinary;        // read and execute: the only program it may start
    std::string script;              // read
    std::vector<std::string> system; // read, those that exist
    std::vector<std::string> read;
    std::vector<std::string> write; // read and write, never execute
};

// A Landlock ruleset, built in the parent (where opening the paths and
// allocating are allowed) and put in force in the child just before exec.
class LandlockRuleset {
public:
    // The running kernel's Landlock ABI: 0 when it has none (not built in, or
    // turned off at boot).
    static int abi() noexcept;

    // Access to `paths`, with
    // relative paths taken from `baseDir` (a directory descriptor or
    // AT_FDCWD); on ABI 4 and later no TCP bind or connect. `abi` must be at
    // least 1. Throws std::system_error for a path given in `read` or `write`
    // that cannot be opened.
    static LandlockRuleset build(int abi, const LandlockPaths& paths, int baseDir);

    // In the child, before restrictSelf(): lets the worker read beneath a
    // directory that only the child has (the box's own /proc).
    // Async-signal-safe; 0 or an errno.
    int allowReading(int directory) const noexcept;
    // In the child, after no_new_privs: async-signal-safe; 0 or an errno.
    int restrictSelf() const noexcept;

private:
    LandlockRuleset(UniqueFd ruleset, std::uint64_t handled) noexcept
        : ruleset_(std::move(ruleset))
        , handled_(handled)
    {
    }

    UniqueFd ruleset_;
    std::uint64_t handled_;
};

} // namespace worker::parent
