#pragma once

#include <worker/process_controls.h>

#include <getopt.h>
#include <vector>

namespace worker::run {

struct RunOptions;

// worker-run's options for the worker's process: confinement, resource
// limits, environment, working directory and where the script's output goes.
extern const std::vector<option> controlOptions;
extern const char* const controlUsage;

// Takes one of controlOptions into `options`; false for any other option.
// Throws UsageError for a value it cannot take.
bool takeControlOption(int option, const char* value, RunOptions& options);

// Once every option is read: the environment the worker gets, and where the
// script's output goes by default.
void settleControls(RunOptions& options);

} // namespace worker::run
