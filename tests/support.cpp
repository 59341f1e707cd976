/*
 * Puts scripts into temporary files and runs them under the worker binary. runScript joins the
 * steps: it writes the source, starts a worker on it, closes its input and waits for its end.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace worker::testing {

std::string writeScript(std::string_view contents)
{
    // The counter tells files of one process apart, also between threads, and the process id those
    // of different processes.
    static std::atomic<int> count{0};
    const std::string path = ::testing::TempDir() + "worker-test-" + std::to_string(::getpid()) + "-" +
                             std::to_string(count++) + ".lua";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

parent::WorkerOptions optionsFor(const std::string& scriptPath)
{
    parent::WorkerOptions options;
    options.workerBinary = WORKER_BINARY;
    options.script = scriptPath;
    return options;
}

ExitResult exitWith(int status)
{
    return ExitResult::exited(status);
}

ExitResult waitForExit(parent::WorkerProcess& worker, std::chrono::milliseconds timeout)
{
    const auto result = worker.wait(timeout);
    // A late worker fails the test but is still killed, so the caller gets a result either way.
    if (!result) {
        ADD_FAILURE() << "the worker did not end within " << timeout.count() << " ms";
        return worker.process().kill();
    }
    return *result;
}

ExitResult runScript(std::string_view source, std::chrono::milliseconds timeout)
{
    parent::WorkerProcess worker(optionsFor(writeScript(source)));
    worker.closeInput();
    return waitForExit(worker, timeout);
}

} // namespace worker::testing
