// How a single worker's run ended, in-process: the status worker-run exits
// with and the words it adds on standard error, for each kind of ending.

#include "single_worker.h"
#include "support.h"
#include "worker_run_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <ostream>

namespace worker::testing {
namespace {

const std::string dropped = " bytes of an unfinished frame at the end of standard input\n";

struct Ending {
    const char* name;
    run::RelayEnd end;
    int status;
    std::string words;

    // So that a failure names its case.
    friend void PrintTo(const Ending& c, std::ostream* out) { *out << c.name; }
};

class RunEndings : public ::testing::TestWithParam<Ending> {};

TEST_P(RunEndings, GiveTheStatusAndTheWords)
{
    run::RunOptions options;
    options.script = "job.lua";
    options.timeout = 100ms;
    options.grace = 1000ms;
    EXPECT_EQ(run::exitStatus(GetParam().end), GetParam().status);
    EXPECT_EQ(run::whatToSay(GetParam().end, options), GetParam().words);
}

const Ending endings[] = {
    {"Finished", {.result = ExitResult::exited(0)}, 0, ""},
    {"RunFailed", {.result = ExitResult::exited(3)}, 3, runFailed},
    {"TheScriptsOwnExit", {.result = ExitResult::exited(1)}, 1,
        "worker-run: the script called os.exit(1) (status 1)\n"},
    {"AnyOtherStatus", {.result = ExitResult::exited(42)}, 42, "worker-run: the worker exited with status 42\n"},
    {"KilledBySignal", {.result = ExitResult::signaled(SIGTERM)}, 128 + SIGTERM,
        "worker-run: the worker was killed by signal 15 (Terminated)\n"},
    {"PastTheTimeOut", {}, 128 + SIGKILL, "worker-run: the worker did not end within 100 ms and was killed\n"},
    {"PastTheGracePeriod", {.graceRanOut = true}, 128 + SIGKILL,
        "worker-run: the worker did not end within its grace period of 1000 ms and was killed\n"},
    // Stopped, or its output closed: as a program in a pipeline ends.
    {"Stopped", {.result = ExitResult::signaled(SIGTERM), .stopSignal = SIGINT}, 128 + SIGINT, ""},
    {"StoppedWhileTheWorkerFinished", {.result = ExitResult::exited(0), .stopSignal = SIGHUP}, 128 + SIGHUP, ""},
    {"OutputClosed", {.result = ExitResult::signaled(SIGPIPE), .outputClosed = true}, 128 + SIGPIPE, ""},
    {"InputDroppedInsideAFrame", {.result = ExitResult::exited(0), .unfinishedInput = 5}, 125,
        "worker-run: dropped 5" + dropped},
    {"AMessageRefused",
        {.result = ExitResult::signaled(SIGKILL),
            .refused = "the worker sent a message of 2048 bytes, over the limit of 1024 bytes"},
        128 + SIGKILL,
        "worker-run: the worker sent a message of 2048 bytes, over the limit of 1024 bytes (--max-message), and was"
        " killed\n"},
    {"AMessageRefusedAfterTheWorkerFinished",
        {.result = ExitResult::exited(0),
            .refused = "the worker sent a message of 2048 bytes, over the limit of 1024 bytes"},
        128 + SIGKILL,
        "worker-run: the worker sent a message of 2048 bytes, over the limit of 1024 bytes (--max-message), and was"
        " killed\n"},
    {"InputDroppedAndTheScriptFailed", {.result = ExitResult::exited(3), .unfinishedInput = 2}, 3,
        runFailed + "worker-run: dropped 2" + dropped},
};

INSTANTIATE_TEST_SUITE_P(
    Run, RunEndings, ::testing::ValuesIn(endings), [](const auto& test) { return test.param.name; });

// A script of `source`, or when there is none the file at `path`; `why`
// names it as "SCRIPT", and is empty when no reason is found.
struct LoadFailure {
    const char* name;
    std::optional<std::string> source;
    std::string path;
    std::string why;

    // So that a failure names its case.
    friend void PrintTo(const LoadFailure& c, std::ostream* out) { *out << c.name; }
};

class RunLoadFailures : public ::testing::TestWithParam<LoadFailure> {};

// The worker prints no reason; worker-run loads the script again with the
// worker's own loader and says why.
TEST_P(RunLoadFailures, SayWhy)
{
    run::RunOptions options;
    options.script = GetParam().source ? writeScript(*GetParam().source) : GetParam().path;
    std::string why = GetParam().why;
    if (const std::size_t at = why.find("SCRIPT"); at != std::string::npos) {
        why.replace(at, 6, options.script);
    }
    EXPECT_EQ(run::whatToSay({.result = ExitResult::exited(2)}, options),
        why.empty() ? "worker-run: the script failed to load, or called os.exit(2) (status 2)\n"
                    : "worker-run: the script failed to load (status 2): " + why + "\n");
}

const LoadFailure loadFailures[] = {
    {"AMissingFile", {}, "/no/such/script.lua", "cannot open SCRIPT: No such file or directory"},
    {"ADirectory", {}, "/tmp", "cannot read SCRIPT: Is a directory"},
    {"ASyntaxError", "local = 1", "", "SCRIPT:1: '<name>' expected near '='"},
    // The "#" line counts, as the worker's own loader counts it.
    {"ASyntaxErrorAfterAnInterpreterLine", "#!/usr/bin/env worker\n\nlocal = 1\n", "",
        "SCRIPT:3: '<name>' expected near '='"},
    {"NotBytecode",
        "\x1b"
        "not really bytecode",
        "", "SCRIPT: cannot load incompatible bytecode"},
    // It loads here: the status was the script's own os.exit(2).
    {"AScriptThatLoads", "os.exit(2)", "", ""},
};

INSTANTIATE_TEST_SUITE_P(
    Run, RunLoadFailures, ::testing::ValuesIn(loadFailures), [](const auto& test) { return test.param.name; });

} // namespace
} // namespace worker::testing
