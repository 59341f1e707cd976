#include "single_worker.h"

#include "load_failure.h"

#include <iostream>

namespace worker::run {
namespace {

std::string whatWentWrong(const parent::ExitResult& result, const RunOptions& options)
{
    if (result.status() == ExitStatus::LoadFailed) {
        if (const auto why = whyScriptFailsToLoad(options.script, options.controls.workingDirectory)) {
            return "the script failed to load (status 2): " + *why;
        }
    }
    std::string line = parent::describe(result);
    if (result.status() == ExitStatus::RunFailed) {
        line += "; the worker prints no error: to see it, run the script's code under"
                " xpcall(main, debug.traceback) and write the message to io.stderr";
    }
    return line;
}

} // namespace

int runSingleWorker(const RunOptions& options, StopSignals& stopSignals)
{
    const auto format = streamFormat(options.mode);
    const RelayEnd end = runOneWorker(options, *format, stopSignals);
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
