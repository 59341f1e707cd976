#include "single_worker.h"

#include "load_failure.h"
#include "memory_to_start.h"

#include <iostream>

namespace worker::run {
namespace {

std::string whatWentWrong(const parent::ExitResult& result, const RunOptions& options)
{
    // The loader's message (status 127), an abort making the Lua state or
    // the cgroup's OOM kill: the worker prints none of them as such.
    if (const auto why = memoryLimitTooSmall(options)) {
        return *why;
    }
    if (result.status() == ExitStatus::LoadFailed) {
        if (const auto why = whyScriptFailsToLoad(options.script, options.controls.workingDirectory)) {
            return "the script failed to load (status 2): " + *why;
        }
    }
    // For status 3 the script runner has written the error and its
    // traceback above.
    return parent::describe(result);
}

} // namespace

int runSingleWorker(const RunOptions& options, StopSignals& stopSignals)
{
    const auto format = streamFormat(options.mode, options.separator);
    const RelayEnd end
        = startingUnderTheMemoryLimit(options, [&] { return runOneWorker(options, *format, stopSignals); });
    std::cerr << whatToSay(end, options);
    return exitStatus(end);
}

std::string whatToSay(const RelayEnd& end, const RunOptions& options)
{
    if (!end.result) {
        const std::string within = end.graceRanOut
            ? "its grace period of " + std::to_string(options.grace.count()) + " ms"
            : std::to_string(options.timeout.count()) + " ms";
        return "worker-run: the worker did not end within " + within + " and was killed\n";
    }
    if (end.stopSignal || end.outputClosed) {
        return "";
    }
    std::string words;
    if (!end.refused.empty()) {
        words += "worker-run: " + end.refused + " (--max-message), and was killed\n";
    } else if (end.result->status() != ExitStatus::Finished) {
        words += "worker-run: " + whatWentWrong(*end.result, options) + "\n";
    }
    if (end.unfinishedInput > 0) {
        words += droppedInputLine(end.unfinishedInput);
    }
    return words;
}

} // namespace worker::run
