// WorkerOptions::reportScriptErrors: the script under the library's runner,
// its uncaught error's message and traceback on the worker's standard error
// and in the failed result of a Caller and a pool.

#include "call_result_printer.h"
#include "support.h"

#include <worker/caller.h>
#include <worker/pool.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace worker::testing {
namespace {

using parent::CallResult;

// Answers "ok" with "fine"; any other request raises on line 4, inside a
// function, so the traceback has a frame of the script's own.
const char* const failing = "local function fail(m) error('cannot take ' .. m) end\n"
                            "while true do\n"
                            "  local m = receiveMessage() if not m then break end\n"
                            "  if m == 'ok' then sendMessage('fine') else fail(m) end\n"
                            "end\n";

// The worker's captured standard error, line by line.
struct CapturedError {
    std::mutex mutex;
    std::vector<std::string> lines;

    std::string text()
    {
        const std::lock_guard lock(mutex);
        std::string all;
        for (const std::string& line : lines) {
            all += line + "\n";
        }
        return all;
    }
};

parent::WorkerOptions capturing(const std::string& script, bool report, CapturedError& captured)
{
    parent::WorkerOptions options = optionsFor(script);
    options.reportScriptErrors = report;
    options.controls.standardError = parent::StreamTarget::capture();
    options.controls.onScriptOutput = [&captured](parent::ScriptStream stream, std::string_view line) {
        if (stream == parent::ScriptStream::Error) {
            const std::lock_guard lock(captured.mutex);
            captured.lines.emplace_back(line);
        }
    };
    return options;
}

// What the runner writes for `failing` given "boom", from the error's
// message to the script's main chunk, where the traceback ends.
void expectTheScriptsError(const std::string& text, const std::string& script)
{
    EXPECT_NE(text.find(script + ":1: cannot take boom\nstack traceback:\n"), std::string::npos) << text;
    EXPECT_NE(text.find(script + ":4: in main chunk"), std::string::npos) << text;
    EXPECT_EQ(text.find("xpcall"), std::string::npos) << text;
}

TEST(ScriptErrors, ACallersFailedResultCarriesTheErrorAndItsTraceback)
{
    const std::string script = writeScript(failing);
    CapturedError captured;
    parent::Caller caller(capturing(script, true, captured));
    EXPECT_EQ(caller.call("ok", 5s), CallResult::replied("fine"));
    const CallResult failed = caller.call("boom", 5s);
    ASSERT_EQ(failed.kind, CallResult::Kind::WorkerEnded) << describe(failed);
    EXPECT_EQ(failed.ending, exitWith(ExitStatus::RunFailed));
    expectTheScriptsError(failed.scriptError, script);
    EXPECT_EQ(describe(failed),
        "the worker ended first: " + describe(exitWith(ExitStatus::RunFailed)) + ":\n" + failed.scriptError);
    // The same lines reached the parent's handler.
    EXPECT_EQ(captured.text(), failed.scriptError + "\n");
}

TEST(ScriptErrors, APoolsFailedResultCarriesTheErrorAndItsTraceback)
{
    const std::string script = writeScript(failing);
    CapturedError captured;
    parent::PoolOptions options;
    options.worker = capturing(script, true, captured);
    options.workers = 2;
    parent::Pool pool(options);
    EXPECT_EQ(pool.submit("ok").get(), CallResult::replied("fine"));
    const CallResult failed = pool.submit("boom").get();
    ASSERT_EQ(failed.kind, CallResult::Kind::WorkerEnded) << describe(failed);
    expectTheScriptsError(failed.scriptError, script);
    EXPECT_NE(describe(failed).find(failed.scriptError), std::string::npos);
    // The replacement runs under the runner too.
    EXPECT_EQ(pool.submit("ok").get(), CallResult::replied("fine"));
}

TEST(ScriptErrors, OffTheWorkerStaysSilentAndTheResultAsBefore)
{
    const std::string script = writeScript(failing);
    CapturedError captured;
    parent::Caller caller(capturing(script, false, captured));
    EXPECT_EQ(caller.call("boom", 5s), CallResult::workerEnded(exitWith(ExitStatus::RunFailed)));
    EXPECT_EQ(caller.finish(5s), exitWith(ExitStatus::RunFailed));
    EXPECT_EQ(captured.text(), "");
}

TEST(ScriptErrors, UncapturedTheErrorGoesToStandardErrorOnly)
{
    const std::string script = writeScript(failing);
    parent::WorkerOptions options = optionsFor(script);
    options.reportScriptErrors = true;
    options.controls.standardError = parent::StreamTarget::file(script + ".err");
    parent::Caller caller(options);
    const CallResult failed = caller.call("boom", 5s);
    EXPECT_EQ(failed, CallResult::workerEnded(exitWith(ExitStatus::RunFailed)));
    caller.finish(5s);
    expectTheScriptsError(readFile(script + ".err"), script);
    std::filesystem::remove(script + ".err");
}

// The runner is invisible to the script: no arguments, no variable naming
// it, the script's own chunk name.
TEST(ScriptErrors, TheScriptRunsAsTheWorkerRunsIt)
{
    const std::string script = writeScript(
        "sendMessage(select('#', ...) .. ' ' .. tostring(os.getenv('WORKER_RUN_SCRIPT')) .. ' '"
        " .. debug.getinfo(1, 'S').source)");
    CapturedError captured;
    parent::WorkerOptions options = capturing(script, true, captured);
    options.controls.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "WORKER_RUN_SCRIPT=elsewhere.lua"};
    parent::WorkerProcess worker(options);
    EXPECT_EQ(worker.receive(5s), "0 nil @" + script);
    worker.closeInput();
    EXPECT_EQ(worker.wait(5s), exitWith(ExitStatus::Finished));
    EXPECT_EQ(worker.capturedErrorEnd(), "");
}

TEST(ScriptErrors, ARemoteWorkerIsRefused)
{
    parent::WorkerOptions options = optionsFor(writeScript("return"));
    options.reportScriptErrors = true;
    options.remote = parent::RemoteWorker{};
    EXPECT_THROW(parent::WorkerProcess{options}, std::invalid_argument);
}

} // namespace
} // namespace worker::testing
