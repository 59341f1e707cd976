#pragma once

#include "relay.h"
#include "run_options.h"
#include "stop_signals.h"

#include <string>

namespace worker::run {

// worker-run [--raw] SCRIPT: one worker, its messages on standard input and
// output, and a line on standard error when it did not finish cleanly.
// Returns the exit status.
int runSingleWorker(const RunOptions& options, StopSignals& stopSignals);

// What worker-run says on standard error of a run that ended so: a line for
// a worker that did not finish cleanly (the worker prints no reason, so for
// a load failure worker-run finds it itself, and for a run failure it says
// how a script shows its error) and a line for input dropped inside a frame.
// Nothing when worker-run was stopped or its output closed: it then ends as
// a program in a pipeline does, without a word.
std::string whatToSay(const RelayEnd& end, const RunOptions& options);

} // namespace worker::run
