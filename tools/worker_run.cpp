// worker-run [options] SCRIPT
//
// Runs a script under the worker with its messages on standard input and
// output, and exits with the worker's status: 0 to 3 as the worker gives
// them, 128 + N when signal N killed it, 125 when worker-run itself failed.
// With --jobs, a pool of workers answers the messages as requests, and the
// status is 0 when all were answered, 1 when any failed.

#include "jobs.h"
#include "relay.h"
#include "run_options.h"
#include "stream_formats.h"

#include <worker/deadline.h>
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

int runWorker(const run::RunOptions& options)
{
    parent::WorkerOptions workerOptions;
    workerOptions.workerBinary = options.workerBinary;
    workerOptions.script = options.script;
    workerOptions.nonBlockingInbound = options.nonBlockingInbound;
    workerOptions.nonBlockingOutbound = options.nonBlockingOutbound;

    std::unique_ptr<run::StreamFormat> format;
    if (options.mode == run::Mode::Raw) {
        format = std::make_unique<run::FramesFormat>();
    } else {
        format = std::make_unique<run::LinesFormat>();
    }
    if (options.jobs > 0) {
        return run::runJobs(options, workerOptions, *format);
    }

    const parent::Deadline deadline(options.timeout);
    parent::WorkerProcess worker(workerOptions);

    std::optional<parent::ExitResult> result;
    try {
        run::relay(worker, *format, deadline);
        worker.closeInput();
        result = worker.wait(deadline.left());
    } catch (const parent::Timeout&) {
        // The deadline passed; the worker is killed below.
    }
    if (!result) {
        worker.kill();
        std::cerr << "worker-run: the worker did not end within " << options.timeout.count() << " ms and was killed\n";
        return exitStatusFor(parent::ExitResult::signaled(SIGKILL));
    }
    if (result->status() != ExitStatus::Finished) {
        std::cerr << "worker-run: " << parent::describe(*result) << '\n';
    }
    return exitStatusFor(*result);
}

} // namespace

int main(int argc, char* argv[])
{
    try {
        const run::RunOptions options = run::parseRunOptions(argc, argv);
        if (options.help) {
            std::cout << run::usage;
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
