#pragma once

#include "run_options.h"
#include "stop_signals.h"

namespace worker::run {

// worker-run --jobs: the messages of standard input spread over a pool of
// `options.jobs` workers (on `options.hosts`, when given), one reply each,
// printed in input order (or as they come, with --unordered). A request
// that fails prints no reply but one line on standard error naming its
// input line or frame and why (and --failed-reply's text in its place). A
// stop signal shuts the pool down, what is left cancelled, and so does a
// closed standard output; workers that cannot start, or --halt, stop the
// run early with one line (see start_failures.h). Returns the exit status:
// 0 when every request was answered, 1 when any failed, the early stop's,
// and as a single worker's run for a stop, a closed output or unfinished raw
// input.
int runJobs(const RunOptions& options, StopSignals& stopSignals);

} // namespace worker::run
