#pragma once

#include "stream_formats.h"

#include <worker/parent.h>
#include <worker/pool.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace worker::run {

struct RunOptions {
    Mode mode = Mode::Lines;
    char separator = '\n'; // of records in lines mode: NUL with --null
    std::chrono::milliseconds timeout = parent::forever;
    // How long the worker may run on once the parent is gone (standard input
    // ended or standard output broke); forever: as long as it likes.
    std::chrono::milliseconds grace = parent::forever;
    // --far-end: worker-run is the far end of a remote launcher (see
    // far_end.h); raw mode, with a grace period.
    bool farEnd = false;
    // --heartbeat, with --far-end: see far_end.h; 0: none.
    std::chrono::milliseconds heartbeat{0};
    bool nonBlockingInbound = false;
    bool nonBlockingOutbound = false;
    std::string workerBinary;
    std::string reaperBinary;
    // The chunk the worker runs the script under, so that an uncaught
    // error's message and traceback reach standard error; not at the far
    // end, whose standard error is a parent's to read.
    std::string scriptRunner;
    std::string script;
    // With 1 or more, the messages are requests spread over that many
    // workers, and the time-out is each request's.
    std::size_t jobs = 0;
    bool unordered = false; // replies printed as they come, not in input order
    std::size_t halt = 0;   // the jobs stop after this many failed requests (0: never)
    std::size_t pipeline = 0; // requests written to a worker ahead of its reply (0: the pool's choice)
    bool safeToRetry = false; // requests may run twice
    // Printed in place of a failed request's reply, so that the replies stay
    // aligned with the requests.
    std::optional<std::string> failedReply;
    // The jobs' status line on standard error: --progress, --no-progress;
    // without either, shown when standard error is a terminal.
    std::optional<bool> progress;
    std::string jobLog; // --joblog=FILE: see job_log.h
    bool resume = false;
    // With --hosts: the workers of the jobs are on these hosts (`jobs` is
    // their sum), and run the remote host's `remoteWorkerRun` there.
    std::vector<parent::PoolHost> hosts;
    std::string remoteWorkerRun = "worker-run";
    // The options for the worker's process as given, which --hosts passes
    // on to the remote worker-run, so that they hold for the remote worker.
    std::vector<std::string> farEndControls;
    // How long each remote worker has to be up (PoolOptions::startDeadline).
    std::chrono::milliseconds connectTimeout = parent::PoolOptions{}.startDeadline;
    bool help = false;
    bool version = false;
    // The worker's process: see control_options.h.
    parent::ProcessControls controls;
    std::optional<parent::StreamTarget> scriptOutput;
    std::vector<std::string> environmentChanges; // NAME=VALUE
    bool clearEnvironment = false;
    bool keepEnvironment = false; // under --confine
    bool checkConfinement = false;
    // The longest message taken from a worker; nothing: WorkerOptions'
    // default.
    std::optional<std::uint64_t> maxMessage;
};

// A command line that cannot be run; the text says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

extern const char* const usage;
extern const char* const versionLine;
// The usage with the options for the worker's process.
std::string fullUsage();

// Throws UsageError. May run more than once in a process.
RunOptions parseRunOptions(int argc, char* argv[]);

// The worker, or each of the jobs' workers, as the options give it.
parent::WorkerOptions workerOptionsFor(const RunOptions& options);

} // namespace worker::run
