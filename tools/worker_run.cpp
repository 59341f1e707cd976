// worker-run [options] SCRIPT
//
// Runs a script under the worker with its messages on standard input and
// output, and exits with the worker's status: 0 to 3 as the worker gives
// them, 128 + N when signal N killed it or stopped worker-run, 125 when
// worker-run itself failed or raw input ended inside a frame. With --jobs, a
// pool of workers answers the messages as requests, and the status is 0 when
// all were answered, 1 when any failed.

#include "jobs.h"
#include "load_failure.h"
#include "passed_on_signals.h"
#include "posix/deadline.h"
#include "relay.h"
#include "run_options.h"
#include "stream_formats.h"

#include <worker/parent.h>

#include <csignal>
#include <iostream>
#include <memory>

namespace {

using namespace worker;

constexpr int ownFailure = 125;

int exitStatusFor(const parent::ExitResult& result)
{
    return result.signal() ? 128 + *result.signal() : result.value;
}

// The line for a worker that did not finish cleanly. The worker prints no
// reason, so for a load failure worker-run finds it itself; for a run failure
// it says how a script shows its error.
std::string whatWentWrong(const parent::ExitResult& result, const std::string& script)
{
    if (result.status() == ExitStatus::LoadFailed) {
        if (const auto why = run::whyScriptFailsToLoad(script)) {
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

void reportDropped(std::size_t bytes)
{
    std::cerr << "worker-run: dropped " << bytes << " bytes of an unfinished frame at the end of standard input\n";
}

// --jobs: 0 when every request was answered, 1 when any failed; a stop and
// a closed output end it as they end a single worker's run.
int runPool(const run::RunOptions& options, const parent::WorkerOptions& workerOptions, run::StreamFormat& format)
{
    const run::JobsEnd end = run::runJobs(options, workerOptions, format);
    if (end.stopSignal) {
        return 128 + *end.stopSignal;
    }
    if (end.outputClosed) {
        return 128 + SIGPIPE;
    }
    if (end.unfinishedInput > 0) {
        reportDropped(end.unfinishedInput);
        return ownFailure;
    }
    return end.anyFailed ? 1 : 0;
}

int runWorker(const run::RunOptions& options)
{
    parent::WorkerOptions workerOptions;
    workerOptions.workerBinary = options.workerBinary;
    workerOptions.reaperBinary = options.reaperBinary;
    workerOptions.script = options.script;
    workerOptions.nonBlockingInbound = options.nonBlockingInbound;
    workerOptions.nonBlockingOutbound = options.nonBlockingOutbound;
    workerOptions.controls = options.controls;
    if (!options.hosts.empty()) {
        workerOptions.remote = parent::RemoteWorker{options.remoteWorkerRun};
    }

    std::unique_ptr<run::StreamFormat> format;
    if (options.mode == run::Mode::Raw) {
        format = std::make_unique<run::FramesFormat>();
    } else {
        format = std::make_unique<run::LinesFormat>();
    }
    if (options.jobs > 0) {
        return runPool(options, workerOptions, *format);
    }

    const parent::Deadline deadline(options.timeout);
    // Outlives the worker, so that every path until it is reaped passes a
    // stop signal on.
    run::PassedOnSignals signals;
    parent::WorkerProcess worker(workerOptions);
    signals.passOnTo(worker.pidFd());
    if (options.checkConfinement) {
        std::cerr << "worker-run: confinement in force: " << parent::describe(worker.confinement()) << '\n';
    }

    // At the far end of a remote shell the parent describes the ending
    // itself; a line of ours would only mix into the script's own errors.
    const bool quiet = options.grace != parent::forever;
    std::optional<parent::ExitResult> result;
    run::RelayEnd relayEnd;
    try {
        relayEnd = run::relay(worker, *format, deadline, options.grace);
        worker.closeInput();
        result = worker.wait(relayEnd.deadline.left());
    } catch (const parent::Timeout&) {
        // The deadline passed; the worker is killed below.
    }
    if (!result) {
        worker.kill();
        if (!quiet) {
            std::cerr << "worker-run: the worker did not end within " << options.timeout.count()
                      << " ms and was killed\n";
        }
        return exitStatusFor(parent::ExitResult::signaled(SIGKILL));
    }
    // Stopped, or cut off by a closed standard output: worker-run ends as a
    // program in a pipeline does, without a word.
    if (const auto signal = signals.received()) {
        return 128 + *signal;
    }
    if (relayEnd.outputClosed) {
        return 128 + SIGPIPE;
    }
    if (result->status() != ExitStatus::Finished && !quiet) {
        std::cerr << "worker-run: " << whatWentWrong(*result, options.script) << '\n';
    }
    if (const std::size_t dropped = relayEnd.unfinishedInput) {
        if (!quiet) {
            reportDropped(dropped);
        }
        if (result->status() == ExitStatus::Finished) {
            return ownFailure;
        }
    }
    return exitStatusFor(*result);
}

} // namespace

int main(int argc, char* argv[])
{
    try {
        const run::RunOptions options = run::parseRunOptions(argc, argv);
        if (options.help) {
            std::cout << run::fullUsage();
            return 0;
        }
        return runWorker(options);
    } catch (const run::UsageError& error) {
        std::cerr << "worker-run: " << error.what() << " (see worker-run --help)\n";
    } catch (const std::exception& error) {
        std::cerr << "worker-run: " << error.what() << '\n';
    }
    return ownFailure;
}
