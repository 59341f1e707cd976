// worker-run started the way careless parents start programs: with one of
// its standard streams closed, or with SIGCHLD ignored. Neither changes what
// it does, with one worker or with a pool.

#include "worker_run_process.h"

#include <gtest/gtest.h>

#include <ostream>

namespace worker::testing {
namespace {

// Answers "re:" and each request once it has written "got" and the request
// on standard error, or says why it could not; "crash" fails the script.
const char* const answers = R"(
while true do
  local m = receiveMessage()
  if m == nil then break end
  if m == 'crash' then error('asked to') end
  local written, why = io.stderr:write('got ', m, '\n')
  sendMessage(written and 're:' .. m or 'no standard error: ' .. tostring(why))
end
)";

// The command that starts worker-run as the case says.
struct Start {
    const char* name;
    std::vector<std::string> command; // before worker-run's path
};

const Start stdinClosed{"StandardInputClosed", {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-"}};
const Start stdoutClosed{"StandardOutputClosed", {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-"}};
const Start stderrClosed{"StandardErrorClosed", {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&-"}};
const Start childSignalIgnored{"ChildSignalIgnored", {"/usr/bin/env", "--ignore-signal=CHLD"}};

struct Inherited {
    Start start;
    std::vector<std::string> options;
    std::string input;
    std::string output;
    std::string errors;
    int status;

    // So that a failure names its case.
    friend void PrintTo(const Inherited& c, std::ostream* out) { *out << c.start.name << ", " << c.input; }
};

class WorkerRunInherited : public ::testing::TestWithParam<Inherited> {};

TEST_P(WorkerRunInherited, ChangesNothing)
{
    std::vector<std::string> argv = GetParam().start.command;
    argv.push_back(WORKER_RUN_BINARY);
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    const std::string script = writeScript(answers);
    argv.push_back(script);
    const CommandResult run = runCommand(argv, GetParam().input);
    EXPECT_EQ(run.output, GetParam().output);
    EXPECT_EQ(run.errors, withScript(GetParam().errors, script));
    EXPECT_EQ(run.exit, ExitResult::exited(GetParam().status));
}

const std::string crashed = "the worker ended first: the script failed while running, or called os.exit(3) (status 3)";

// With standard input closed there is no input; with standard output or
// error closed, what goes there is gone, and the rest as before.
const Inherited inheritedCases[] = {
    {stdinClosed, {}, "", "", "", 0},
    {stdinClosed, {"--jobs=2"}, "", "", "", 0},
    {stdoutClosed, {}, "a\n", "", "got a\n", 0},
    {stdoutClosed, {"--jobs=2"}, "a\n", "", "got a\n", 0},
    {stderrClosed, {}, "a\n", "re:a\n", "", 0},
    {stderrClosed, {"--jobs=2"}, "a\n", "re:a\n", "", 0},
    {stderrClosed, {}, "crash\n", "", "", 3},
    // The status is known: worker-run reaps its children itself.
    {childSignalIgnored, {}, "a\n", "re:a\n", "got a\n", 0},
    {childSignalIgnored, {}, "crash\n", "", raisedIn("SCRIPT", 5, "asked to") + runFailed, 3},
    {childSignalIgnored, {"--jobs=2"}, "a\n", "re:a\n", "got a\n", 0},
    {childSignalIgnored, {"--jobs=1"}, "crash\n", "", raisedIn("SCRIPT", 5, "asked to") + "worker-run: line 1: " + crashed + "\n",
        1},
};

INSTANTIATE_TEST_SUITE_P(Run, WorkerRunInherited, ::testing::ValuesIn(inheritedCases), [](const auto& test) {
    const Inherited& c = test.param;
    return std::string(c.start.name) + (c.options.empty() ? "OneWorker" : "Jobs")
        + (c.input.starts_with("crash") ? "Crashing" : "");
});

} // namespace
} // namespace worker::testing
