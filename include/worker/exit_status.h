#pragma once

namespace worker {

// The worker's exit statuses, the only report it gives of a run.
enum class ExitStatus : int {
    Finished = 0,        // the script's main chunk ran to its end
    TooFewArguments = 1, // fewer than three arguments after the program name
    LoadFailed = 2,      // the script file could not be read or compiled
    RunFailed = 3,       // the main chunk ended with an error
};

} // namespace worker
