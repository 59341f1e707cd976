#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace worker::bench {

// A program whose standard input is read from a file and whose standard
// output is written to one.
struct CommandOnFiles {
    std::vector<std::string> argv; // the program's path first
    std::filesystem::path input;
    std::filesystem::path output; // replaced
};

// Seconds from the start of all of `commands` at once to the exit of the
// last, each in a session of its own with TMPDIR set to `directory`, where
// their standard errors go too: whatever they and their children leave
// goes with it. Throws std::runtime_error, with what the failing one said
// on standard error, when one does not exit with 0; when they take longer
// than 45 s (under the watchdog's minute), their sessions are killed first.
double runTogether(const std::vector<CommandOnFiles>& commands, const std::filesystem::path& directory);

} // namespace worker::bench
