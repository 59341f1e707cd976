#pragma once

#include "run_options.h"
#include "stream_formats.h"

#include <worker/parent.h>

#include <cstddef>
#include <optional>

namespace worker::run {

// How a run of jobs ended.
struct JobsEnd {
    bool anyFailed = false; // a request got no reply
    // A stop signal (SIGTERM, SIGINT, SIGHUP, SIGQUIT) ended the run: the
    // pool was shut down, what was left cancelled.
    std::optional<int> stopSignal;
    // Nobody read standard output any more, and the pool was shut down.
    bool outputClosed = false;
    // Bytes at the end of standard input that made no whole message.
    std::size_t unfinishedInput = 0;
};

// worker-run --jobs: the messages of standard input spread over a pool of
// `options.jobs` workers (on `options.hosts`, when given), one reply each,
// printed in input order (or as they come, with --unordered). A request
// that fails prints no reply but one line on standard error naming its
// input line or frame and why.
JobsEnd runJobs(const RunOptions& options, const parent::WorkerOptions& workerOptions, StreamFormat& format);

} // namespace worker::run
