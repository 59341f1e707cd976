// worker-run [options] SCRIPT
//
// Runs a script under the worker with its messages on standard input and
// output, and exits with the worker's status: 0 to 3 as the worker gives
// them, 128 + N when signal N killed it or stopped worker-run, 125 when
// worker-run itself failed or raw input ended inside a frame. With --jobs, a
// pool of workers answers the messages as requests, and the status is 0 when
// all were answered, 1 when any failed. With --far-end it is the far end of
// a remote launcher for a parent program.

#include "far_end.h"
#include "jobs.h"
#include "process_setup.h"
#include "run_options.h"
#include "run_status.h"
#include "single_worker.h"
#include "stop_signals.h"

#include <exception>
#include <iostream>

int main(int argc, char* argv[])
{
    using namespace worker;
    try {
        run::openMissingStandardStreams();
        run::restoreChildSignal();
        // Before any thread starts, so that every thread holds them back.
        run::StopSignals stopSignals;
        const run::RunOptions options = run::parseRunOptions(argc, argv);
        if (options.help) {
            std::cout << run::fullUsage();
            return 0;
        }
        if (options.version) {
            std::cout << run::versionLine;
            return 0;
        }
        if (options.farEnd) {
            return run::runAtFarEnd(options, stopSignals);
        }
        if (options.jobs > 0) {
            return run::runJobs(options, stopSignals);
        }
        return run::runSingleWorker(options, stopSignals);
    } catch (const run::UsageError& error) {
        std::cerr << "worker-run: " << error.what() << " (see worker-run --help)\n";
    } catch (const std::exception& error) {
        std::cerr << "worker-run: " << error.what() << '\n';
    }
    return run::ownFailure;
}
