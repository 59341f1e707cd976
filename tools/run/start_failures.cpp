#include "start_failures.h"

#include "load_failure.h"
#include "memory_to_start.h"
#include "run_status.h"

#include <worker/exit_status.h>

#include <algorithm>

namespace worker::run {
namespace {

// Failures in a row after which a host counts as one whose workers cannot
// start, though requests are still tried on the others' and not refused.
bool failingEverywhere(const parent::PoolFigures& figures, const RunOptions& options)
{
    const auto failing = [](std::size_t inARow, std::size_t workers) {
        return workers > 0 && inARow >= std::max<std::size_t>(3, workers);
    };
    if (options.hosts.empty()) {
        return failing(figures.startFailuresInARow, options.jobs);
    }
    for (std::size_t host = 0; host < options.hosts.size(); ++host) {
        const std::size_t workers = options.hosts[host].workers;
        if (workers > 0 && (host >= figures.hosts.size() || !failing(figures.hosts[host].startFailuresInARow, workers))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<EarlyStop> startFailureStop(const parent::PoolFigures& figures, const RunOptions& options, bool refused)
{
    if (!refused && !failingEverywhere(figures, options)) {
        return std::nullopt;
    }
    if (const auto why = memoryLimitTooSmall(options)) {
        return EarlyStop{*why, ownFailure};
    }
    // A remote script is loaded on its host, whose worker-run says why.
    if (options.hosts.empty()) {
        if (const auto why = whyScriptFailsToLoad(options.script, options.controls.workingDirectory)) {
            return EarlyStop{"the script failed to load: " + *why, static_cast<int>(ExitStatus::LoadFailed)};
        }
    }
    return EarlyStop{"the workers fail before their first reply: " + figures.lastStartFailure, ownFailure};
}

} // namespace worker::run
