#pragma once

#include "run_options.h"
#include "stream_formats.h"

#include <worker/parent.h>

namespace worker::run {

// worker-run --jobs: the messages of standard input spread over a pool of
// `options.jobs` workers, one reply each, printed in input order (or as they
// come, with --unordered). A request that fails prints no reply but one line
// on standard error naming its input line or frame and why. Returns 0 when
// every request was answered, 1 otherwise.
int runJobs(const RunOptions& options, const parent::WorkerOptions& workerOptions, StreamFormat& format);

} // namespace worker::run
