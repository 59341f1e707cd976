#pragma once

#include "frames.h"
#include "posix/unique_fd.h"
#include "start/child_process.h"
#include "start/launch.h"

#include <worker/exit_status.h>
#include <worker/parent.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace worker::parent {

// Lets failed expectations show what the worker's exit meant.
inline void PrintTo(const ExitResult& result, std::ostream* out)
{
    *out << describe(result);
}

} // namespace worker::parent

namespace worker::testing {

using namespace std::chrono_literals;
using parent::ExitResult;

// Writes `contents` to a new file of its own and returns its path.
std::string writeScript(std::string_view contents);

std::string readFile(const std::string& path);

// Options that start the worker under test on `scriptPath`.
parent::WorkerOptions optionsFor(const std::string& scriptPath);

// How a worker that ended with `status` ends.
ExitResult exitWith(ExitStatus status);

// Lets a confined worker run under AddressSanitizer, in the sanitizer build
// only: its runtime reads its options from /proc/self/environ, and its leak
// check at exit needs a new process, which confinement denies; so /proc is
// made readable and the leak check is turned off.
void allowSanitizer(parent::ProcessControls& controls);

// Runs a script with its input closed and returns how the worker ended;
// fails the test if it does not end within the time-out.
ExitResult runScript(std::string_view source, std::chrono::milliseconds timeout = 10s);

// Waits for the worker's end; fails the test if it does not end in time.
ExitResult waitForExit(parent::WorkerProcess& worker, std::chrono::milliseconds timeout = 10s);

// Lua that sends the worker's peak resident memory (VmHWM) in KiB, as a
// message.
extern const std::string reportPeakMemory;

// Lua that finds the worker's descriptors above 2 without the command line,
// which a script does not see: `openEnds` lists each one's access ("read" or
// "write") in order, and `readEnd` and `writeEnd` are the last of each. It
// declares fcntl to `ffi`.
extern const char* const findPipeEnds;

// Runs `body` in a forked child of the test and returns what it wrote to the
// descriptor it is given; the child is killed if it takes too long.
std::string inChildProcess(const std::function<void(int)>& body);

struct CommandResult {
    ExitResult exit;
    std::string output; // standard output
    std::string errors; // standard error
};

// The words joined with blanks, as a pool names a launcher in its messages.
std::string wordsOf(const std::vector<std::string>& words);

// Runs `argv` with `input` as its standard input; fails the test if it does
// not end within the time-out.
CommandResult runCommand(
    const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds timeout = 10s);

} // namespace worker::testing
