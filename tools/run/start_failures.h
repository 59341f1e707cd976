#pragma once

#include "run_options.h"

#include <worker/pool.h>

#include <optional>
#include <string>

namespace worker::run {

// Why a run of --jobs stops early: one line, and the status it ends with.
struct EarlyStop {
    std::string why;
    int status;
};

// Whether the jobs' workers cannot start, so that the run had better stop
// than fail request after request: a request failed because no worker could
// take it (`refused`: every worker failed to start and waits out its pause),
// or each host has had, in a row and before any reply, as many start-up
// failures as it has workers (three at least). A script that does not load
// stops the run with the loader's own words and status 2; anything else
// with the last failure (a remote host's: its launcher's last line) and
// status 125.
std::optional<EarlyStop> startFailureStop(const parent::PoolFigures& figures, const RunOptions& options, bool refused);

} // namespace worker::run
