#pragma once

#include "run_options.h"
#include "stop_signals.h"

namespace worker::run {

// worker-run --far-end --grace=MS SCRIPT: the far end of a remote shell or a
// cluster's task launcher, which a parent program started (see
// parent::RemoteWorker), with standard input and output the connection to
// it. Frames go both ways as in raw mode. Once the connection ends (standard
// input ends, or standard output breaks) the worker's input is closed and it
// has the grace period to end; then it is killed, however busy its script,
// so it never outlives its connection. worker-run adds nothing to standard
// error, which carries the script's own words to the parent; the exit
// status says how the worker ended. Returns that status.
int runAtFarEnd(const RunOptions& options, StopSignals& stopSignals);

} // namespace worker::run
