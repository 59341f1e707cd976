// worker-run end to end: lines and raw mode, streaming, the far end, its
// options reaching the worker, and the status it passes on. Its stop
// signals are in worker_run_signals_test.cpp; what it parses and says is
// tested in-process (run_*_test.cpp).

#include "frames.h"
#include "remote/link_beat.h"
#include "worker_run_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <regex>
#include <unistd.h>

namespace worker::testing {
namespace {

// Runs the worker-run program as a child process and compares its standard output, standard error
// and exit status with expected values, mostly to the byte. Tests that need only the final result
// hand over the whole input through `workerRun`; those about timing or closed streams use
// `startWorkerRun` and decide themselves when each pipe is written, read or closed. Expected texts
// may hold the word SCRIPT, which `withScript` replaces once the temporary script's path is known.
// The tables at namespace scope are built from top to bottom, so strings they use, such as `beat`,
// `traceback` and `crashed`, must stay above them.
const std::string echo = EXAMPLES_DIR "/echo.lua";

// The echo script returns what it gets, so a difference between input and output comes from how
// worker-run splits and joins messages. In lines mode a missing last newline is added: "\nlast" is
// two messages, an empty one and "last", and comes back as "\nlast\n".
TEST(WorkerRun, LinesAndRawModeCarryMessagesBothWays)
{
    const std::string longLine(1 << 20, 'x'); // longer than a chunk of input
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string input;
        std::string output;
    } cases[] = {
        {"lines", {}, "hello\nworld\n", "hello\nworld\n"},
        {"an empty line, and a last line without its newline", {}, "\nlast", "\nlast\n"},
        {"a line longer than a chunk", {}, longLine + "\n" + longLine, longLine + "\n" + longLine + "\n"},
        {"raw", {"--raw"}, frames({"a", "", std::string("two\nlines\0", 10), longLine}),
            frames({"a", "", std::string("two\nlines\0", 10), longLine})},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.options;
        arguments.push_back(echo);
        const CommandResult run = workerRun(arguments, c.input);
        EXPECT_EQ(run.output, c.output) << c.name;
        EXPECT_EQ(run.errors, "") << c.name;
        EXPECT_EQ(run.exit, exitWith(ExitStatus::Finished)) << c.name;
    }
}

// Cut-off input yields 125 only if the worker itself succeeded. When the script fails as well, its
// status 3 wins, and the dropped bytes are still reported, after the script's own error.
TEST(WorkerRun, RawInputEndingInsideAFrameIsReported)
{
    const std::string dropped = " bytes of an unfinished frame at the end of standard input\n";
    const struct {
        const char* name;
        const char* source;
        int status;
        std::string errors;
    } cases[] = {
        {"a script that finishes", "local m = receiveMessage() while m do sendMessage(m) m = receiveMessage() end", 125,
            "worker-run: dropped 5" + dropped},
        // It reads its input to the end first, so that worker-run does too.
        {"a script that fails keeps its status", "while receiveMessage() do end error('boom')", 3,
            raisedIn("SCRIPT", 1, "boom") + runFailed + "worker-run: dropped 5" + dropped},
    };
    for (const auto& c : cases) {
        const std::string script = writeScript(c.source);
        // A frame is a header of 4 bytes and its body, so "whole" takes 9 bytes. Cutting at 14
        // leaves 5 bytes of the second frame, its header and the "c" of "cut", which is the 5 in
        // the expected message.
        const CommandResult run = workerRun({"--raw", script}, frames({"whole", "cut"}).substr(0, 14));
        // The status tells the two cases apart: only the script that finishes with 125 echoes, so
        // only there does the complete frame come back.
        EXPECT_EQ(run.output, c.status == 125 ? frames({"whole"}) : "") << c.name;
        EXPECT_EQ(run.errors, withScript(c.errors, script)) << c.name;
        EXPECT_EQ(run.exit, ExitResult::exited(c.status)) << c.name;
    }
}

// A second line is written only after the first answer has been read. If worker-run held back
// input or output until more came or the input ended, the reads here would run into their
// time-out.
TEST(WorkerRun, LinesModeAnswersEachLineBeforeTheNextArrives)
{
    // The script speaks first, then answers each message.
    LiveRun run = startWorkerRun({writeScript("sendMessage('ready') local m = receiveMessage()"
                                              " while m do sendMessage(m:upper()) m = receiveMessage() end")});

    EXPECT_EQ(readUpTo(run.launched.output.get(), 6, 10s), "ready\n");
    // Declaring `line` as a string converts the literals, so that `line + "\n"` below is a
    // concatenation and the comparison with "one" compares text and not pointers.
    for (const std::string line : {"one", "two"}) {
        writeAll(run.launched.input.get(), line + "\n", 10s);
        EXPECT_EQ(readUpTo(run.launched.output.get(), 4, 10s), line == "one" ? "ONE\n" : "TWO\n");
    }
    // Closing the input makes `receiveMessage` return nil, which ends the script's loop. Until
    // then the process has no reason to exit, so the wait below has to come after this.
    run.launched.input.reset();
    EXPECT_EQ(readUpTo(run.launched.output.get(), 1, 10s), "");
    EXPECT_EQ(run.launched.process.wait(10s), exitWith(ExitStatus::Finished));
}

// Both ways of meeting a closed output are covered: a script that writes without being asked, and
// one that writes only when input arrives. The second needs more input after the close, or it
// would never try to write again.
TEST(WorkerRun, ClosedOutputEndsTheRunQuietly)
{
    const std::string lines = repeated("line\n", 1000);
    const struct {
        const char* name;
        std::string script;
        std::string input; // written before and after the output closes
    } cases[] = {
        {"a script that keeps speaking", writeScript("while true do sendMessage('line') end"), ""},
        {"a script that answers its input", echo, lines},
    };
    for (const auto& c : cases) {
        LiveRun run = startWorkerRun({c.script});
        writeAll(run.launched.input.get(), c.input, 10s);
        // Reading one whole line first proves that the worker is up and its output flows, so the
        // close that follows hits a running stream and not one still starting.
        EXPECT_EQ(readUpTo(run.launched.output.get(), 5, 10s), "line\n") << c.name;
        // This drops the pipe's only reader, so a later write by worker-run fails. It must come
        // before the second batch of input, whose answers are meant to meet the closed pipe.
        run.launched.output.reset();
        writeAll(run.launched.input.get(), c.input, 10s);
        run.launched.input.reset();
        // As a program in a pipeline ends: the status of SIGPIPE, no word.
        EXPECT_EQ(run.launched.process.wait(10s), ExitResult::exited(128 + SIGPIPE)) << c.name;
        EXPECT_EQ(readUpTo(run.errors.get(), 1, 10s), "") << c.name;
    }
}

struct Ending {
    // Also becomes the last part of the test's name, so it must be unique in its table and hold
    // only letters, digits and underscores, as GoogleTest demands.
    const char* name;
    std::vector<std::string> options;
    // The Lua text itself, not a path; the test writes it to a file.
    const char* source;
    std::string input;
    // The exact exit status. A worker killed by signal N shows as 128 + N, so signal 15 gives 143
    // and signal 9 gives 137.
    int status;
    // The whole of standard error, with SCRIPT standing for the script's path, which does not
    // exist yet when the table is built.
    std::string errors;

    // So that a failure names its case.
    friend void PrintTo(const Ending& c, std::ostream* out) { *out << c.name; }
};

class WorkerRunEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(WorkerRunEnding, PassesOnTheWorkersStatusAndSaysWhatItMeans)
{
    // A copy, because the parameter is const and the script's path has to be appended after the
    // options.
    std::vector<std::string> arguments = GetParam().options;
    const std::string script = writeScript(GetParam().source);
    arguments.push_back(script);
    const CommandResult run = workerRun(arguments, GetParam().input);
    EXPECT_EQ(run.exit, ExitResult::exited(GetParam().status));
    EXPECT_EQ(run.errors, withScript(GetParam().errors, script));
}

// With empty input the grace period starts at once, so a spinning script is killed after 100 ms,
// while one that sleeps 100 ms fits into 1000 ms. "StopsReadingEarly" offers 500,000 bytes, more
// than a Linux pipe holds by default, so worker-run is left with input nobody takes and must still
// end with status 0 and no complaint.
const Ending endings[] = {
    {"Finished", {}, "", "", 0, ""},
    {"StopsReadingEarly", {}, "receiveMessage()", repeated("line\n", 100000), 0, ""},
    // The script's error and its traceback, then what the status means.
    {"RunFailed", {}, "error('boom')", "", 3, raisedIn("SCRIPT", 1, "boom") + runFailed},
    {"TheScriptsOwnStatus", {}, "os.exit(42)", "", 42, "worker-run: the worker exited with status 42\n"},
    {"KilledBySignal", {}, "ffi.cdef('int raise(int);') ffi.C.raise(15)", "", 128 + 15,
        "worker-run: the worker was killed by signal 15 (Terminated)\n"},
    {"PastTheTimeOut", {"--timeout=100"}, "while true do end", "", 128 + 9,
        "worker-run: the worker did not end within 100 ms and was killed\n"},
    // A grace period alone keeps worker-run's words.
    {"PastTheGracePeriod", {"--grace=100"}, "while true do end", "", 128 + 9,
        "worker-run: the worker did not end within its grace period of 100 ms and was killed\n"},
    {"WithinTheGracePeriod", {"--grace=1000"}, "receiveMessage() sleep(100)", "", 0, ""},
    {"RunFailedWithAGracePeriod", {"--grace=1000"}, "error('boom')", "", 3, raisedIn("SCRIPT", 1, "boom") + runFailed},
};

INSTANTIATE_TEST_SUITE_P(
    Run, WorkerRunEnding, ::testing::ValuesIn(endings), [](const auto& test) { return test.param.name; });

// Two sources of text meet on standard error: the script runner's message and traceback, then
// worker-run's line on the status. `os.exit(3)` gives the second without the first, which is how a
// reader can tell it from a raised error.
TEST(WorkerRun, TheScriptsErrorAndTracebackReachStandardErrorAndTheScriptRunsAsItIs)
{
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string source;
        std::string output;
        std::string errors; // SCRIPT: the script's path
    } cases[] = {
        {"an error in a function", {}, "local function f()\n  error('deep')\nend\nf()\n", "",
            "SCRIPT:2: deep\nstack traceback:\n\t[C]: in function 'error'\n\tSCRIPT:2: in function 'f'\n"
            "\tSCRIPT:4: in main chunk\n"
                + runFailed},
        {"an error value that is no string",
            {}, "error(setmetatable({}, {__tostring = function() return 'an object' end}))", "", "an object\n" + runFailed},
        {"os.exit(3) is no error", {}, "os.exit(3)", "", runFailed},
        // Line numbers count the "#" line, after a byte-order mark.
        {"a # line", {}, "\xef\xbb\xbf#!/usr/bin/env worker\n\nerror('third')", "", raisedIn("SCRIPT", 3, "third") + runFailed},
        {"the chunk name, ... and the environment are the script's", {},
            "sendMessage(debug.getinfo(1, 'S').source .. ' ' .. select('#', ...) .. ' '"
            " .. tostring(os.getenv('WORKER_RUN_SCRIPT')))",
            "@SCRIPT 0 nil\n", ""},
    };
    // SCRIPT is replaced in the expected output as well as in the errors, since one script sends
    // its own chunk name back: "@SCRIPT 0 nil" stands for the path, no arguments and an
    // environment variable that is not set.
    for (const auto& c : cases) {
        const std::string script = writeScript(c.source);
        std::vector<std::string> arguments = c.options;
        arguments.push_back(script);
        const CommandResult run = workerRun(arguments);
        EXPECT_EQ(run.output, withScript(c.output, script)) << c.name;
        EXPECT_EQ(run.errors, withScript(c.errors, script)) << c.name;
    }
}

// The script blocks in `receiveMessage` after printing, so its exit cannot be what flushes the
// text. The lines have to arrive while the input is still open.
TEST(WorkerRun, TheScriptsOutputComesLineByLineWhileItRuns)
{
    // Through a pipe, as a parent reads it; the script waits for input.
    LiveRun run = startWorkerRun({writeScript("print('ready') io.write('and set\\n') receiveMessage()")});
    // 14 bytes are both lines: 6 for "ready\n" and 8 for "and set\n".
    EXPECT_EQ(readUpTo(run.launched.output.get(), 14, 10s), "ready\nand set\n");
    run.launched.input.reset();
    EXPECT_EQ(run.launched.process.wait(10s), exitWith(ExitStatus::Finished));
}

// The bad statement stands on the third line, after a "#!" line and an empty one, and the message
// must say 3: skipping the "#!" line may not shift the numbering.
TEST(WorkerRun, LoadFailuresSayWhy)
{
    const std::string script = writeScript("#!/usr/bin/env worker\n\nlocal = 1\n");
    const CommandResult run = workerRun({script});
    EXPECT_EQ(run.exit, exitWith(ExitStatus::LoadFailed));
    EXPECT_EQ(
        run.errors, "worker-run: the script failed to load (status 2): " + script + ":3: '<name>' expected near '='\n");
}

// At the far end of a launcher: the far end's word that it is up, frames
// with the parent's beats taken out, the worker ended a grace period after
// the connection ends, and nothing but the script's own words on standard
// error.
struct FarEnding {
    const char* name;
    const char* source;
    std::string input;
    int status;
    // The frames expected after the far end's opening bytes, which the test puts in front itself.
    // They are thus required in the cases where the script fails to load or is killed, too.
    std::string output;
    // Compared as it stands, without replacing SCRIPT: at the far end no error message, and so no
    // path, is expected.
    std::string errors;

    // So that a failure names its case.
    friend void PrintTo(const FarEnding& c, std::ostream* out) { *out << c.name; }
};

class WorkerRunFarEnd : public ::testing::TestWithParam<FarEnding> {};

// The same endings that worker-run otherwise explains, such as status 42 or a load failure, must
// here leave standard error empty. The status alone carries the news.
TEST_P(WorkerRunFarEnd, EndsTheWorkerSoonAfterItsInputAndAddsNoWords)
{
    const CommandResult run
        = workerRun({"--far-end", "--grace=1000", writeScript(GetParam().source)}, GetParam().input);
    EXPECT_EQ(run.exit, ExitResult::exited(GetParam().status));
    EXPECT_EQ(run.output, std::string(parent::beatBytes()) + GetParam().output);
    EXPECT_EQ(run.errors, GetParam().errors);
}

// Used by the table below to mix beats into the input, and therefore defined before it.
const std::string beat(parent::beatBytes());

// Beats may come before, between and after frames, even two in a row, and none may reach the
// script; an empty frame is a real message and must survive. Cut-off input still gives 125, but
// without the line about dropped bytes. In "AReadOfStandardInput", the reply "0 " is a `pread` of
// 0 bytes, a space and an empty `io.read`.
const FarEnding farEndings[] = {
    {"ASpinningScript", "while true do end", "", 128 + 9, "", ""},
    {"ASpinningScriptAfterItsInput", "while receiveMessage() do end while true do end", frames({"a", "b"}), 128 + 9, "",
        ""},
    {"AnEcho", "local m = receiveMessage() while m do sendMessage(m) m = receiveMessage() end", frames({"x", ""}), 0,
        frames({"x", ""}), ""},
    {"TheParentsBeatsDropped", "local m = receiveMessage() while m do sendMessage(m) m = receiveMessage() end",
        beat + frames({"x"}) + beat + beat + frames({""}) + beat, 0, frames({"x", ""}), ""},
    {"EndsWithinTheGracePeriod", "receiveMessage() sleep(100)", "", 0, "", ""},
    {"TheScriptsOwnWordsAlone", "io.stderr:write('own words\\n') error('boom')", "", 3, "", "own words\n"},
    {"TheScriptsOwnStatus", "os.exit(42)", "", 42, "", ""},
    {"ALoadFailure", "local = 1", "", 2, "", ""},
    {"InputDroppedInsideAFrame", "while receiveMessage() do end", frames({"whole", "cut"}).substr(0, 14), 125, "", ""},
    // The script's print goes to standard error, away from the frames.
    {"APrint", "io.stdout:setvbuf('no') print('printed') sendMessage('x')", "", 0, frames({"x"}), "printed\n"},
    // The connection is worker-run's; the script reads /dev/null, from its
    // start as at any offset.
    {"AReadOfStandardInput",
        "local ffi = require('ffi') ffi.cdef('long pread(int, void *, size_t, long);')"
        " sendMessage(tostring(tonumber(ffi.C.pread(0, ffi.new('char[64]'), 64, 0))) .. ' ' .. tostring(io.read('*a')))"
        " while receiveMessage() do end",
        frames({"x"}), 0, frames({"0 "}), ""},
};

INSTANTIATE_TEST_SUITE_P(
    Run, WorkerRunFarEnd, ::testing::ValuesIn(farEndings), [](const auto& test) { return test.param.name; });

// A grace period also starts when the output breaks, not just when the input ends. Without that, a
// spinning script would keep running for as long as the input stayed open.
TEST(WorkerRun, WithAGracePeriodTheWorkerEndsSoonAfterItsOutputBreaks)
{
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string errors;
    } cases[] = {
        {"far end", {"--far-end", "--grace=200"}, ""},
        {"grace period alone", {"--grace=200"},
            "worker-run: the worker did not end within its grace period of 200 ms and was killed\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.options;
        arguments.push_back(writeScript("sendMessage('x') while true do end"));
        LiveRun run = startWorkerRun(arguments);
        // Closing only this end leaves the broken output as the one event that can start the grace
        // period. The script's single message is what runs into it.
        run.launched.output.reset(); // standard input stays open
        EXPECT_EQ(run.launched.process.wait(10s), ExitResult::exited(128 + 9)) << c.name;
        // 256 bytes is well above the length of the expected line, so unexpected extra words would
        // be read too and fail the comparison.
        EXPECT_EQ(readUpTo(run.errors.get(), 256, 10s), c.errors) << c.name;
    }
}

// Mistakes on the command line point to the help; a worker program that cannot be started does
// not, since the options themselves were well formed. Both give 125, apart from the statuses a
// script ends with in the tables above.
TEST(WorkerRun, ItsOwnFailuresGiveStatus125AndOneLine)
{
    const std::string usage = " (see worker-run --help)\n";
    const struct {
        std::vector<std::string> arguments;
        std::string errors;
    } cases[] = {
        {{}, "worker-run: no script given" + usage},
        {{"--bogus", echo}, "worker-run: unknown option --bogus" + usage},
        {{"--timeout=soon", echo},
            "worker-run: the time-out must be a positive number of milliseconds, not 'soon'" + usage},
        {{"--hosts=/no/such/hosts-file", echo},
            "worker-run: cannot read the hosts file /no/such/hosts-file: No such file or directory" + usage},
        {{"--worker=/no/such/worker", echo}, "worker-run: cannot start /no/such/worker: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const CommandResult run = workerRun(c.arguments);
        // These cases have no name, so the expected message labels a failure.
        EXPECT_EQ(run.exit, ExitResult::exited(125)) << c.errors;
        EXPECT_EQ(run.errors, c.errors);
    }
}

TEST(WorkerRun, HelpGoesToStandardOutput)
{
    const CommandResult run = workerRun({"--help"});
    EXPECT_EQ(run.exit, ExitResult::exited(0));
    EXPECT_TRUE(run.output.starts_with("usage: worker-run [options] SCRIPT\n")) << run.output;
    EXPECT_NE(run.output.find("--far-end"), std::string::npos);
    EXPECT_EQ(run.errors, "");
}

TEST(WorkerRun, VersionGoesToStandardOutput)
{
    const CommandResult run = workerRun({"--version"});
    EXPECT_EQ(run.output, "worker-run " WORKER_VERSION "\n");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.exit, ExitResult::exited(0));
}

// Sets the variables bash would set on a Tab key and calls the completion function directly, so no
// interactive shell is needed. Bash splits words at "=", which is why `--script-output=st` appears
// as three words.
TEST(WorkerRun, BashCompletesItsOptionsFromItsHelp)
{
    const struct {
        std::vector<std::string> words; // after worker-run; the last one is completed
        std::string completions;
    } cases[] = {
        {{"--conf"}, "--confine\n"},
        {{"--jo"}, "--jobs=\n--joblog=\n"},
        {{"--no-p"}, "--no-progress\n"},
        {{"--script-output", "=", "st"}, "stdout\nstderr\n"},
        {{"--script-output", "="}, "stdout\nstderr\nnull\n"},
        {{"--bogus"}, ""},
    };
    for (const auto& c : cases) {
        // The program is word 0, so the number of further words is also the index of the last one.
        // For "--script-output", "=", "st" there are four words and COMP_CWORD is 3.
        std::string words = WORKER_RUN_BINARY;
        for (const std::string& word : c.words) {
            // The single quotes keep bash from interpreting a word; the words in the table must
            // not contain one themselves.
            words += " '" + word + "'";
        }
        const CommandResult run = runCommand({"/bin/bash", "--norc", "-c",
                                                 "source '" EXAMPLES_DIR "/../tools/completion/worker-run.bash'; COMP_WORDS=("
                                                     + words + "); COMP_CWORD=" + std::to_string(c.words.size())
                                                     + "; _worker_run; printf '%s\\n' \"${COMPREPLY[@]}\""},
            "");
        // With no completions, `printf '%s\n'` gets no argument and still prints one newline,
        // hence "\n" for an empty expectation.
        EXPECT_EQ(run.output, c.completions.empty() ? "\n" : c.completions) << c.words.back();
        EXPECT_EQ(run.errors, "") << c.words.back();
    }
}

TEST(WorkerRun, NullEndsRecordsBothWaysSoThatMessagesMayHoldNewlines)
{
    // The first element spells out its type because the list's element type is deduced from it;
    // the bare braces of the second could not supply one.
    for (const std::vector<std::string>& jobs : {std::vector<std::string>{}, {"-j", "2"}}) {
        std::vector<std::string> arguments = jobs;
        arguments.insert(arguments.end(), {"-0", echo});
        // The 15 bytes are three records: "two\nlines" and its NUL, an empty record's NUL, and
        // "last" without one. The output is 16 bytes because the last record gains its NUL. Both
        // lengths must be given, or the strings would end at the first NUL.
        const CommandResult run = workerRun(arguments, std::string("two\nlines\0\0last", 15));
        EXPECT_EQ(run.output, std::string("two\nlines\0\0last\0", 16)) << jobs.size();
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(run.exit, exitWith(ExitStatus::Finished));
    }
}

// The script inspects the descriptors of its own message pipes, so the test sees what the worker
// really got. Each option must change its own end and leave the other blocking. The last case also
// shows `--worker` taking its value from the next argument.
TEST(WorkerRun, OptionsReachTheWorker)
{
    // The bit 2048 in the descriptor's flags is what the script takes for non-blocking.
    const std::string script = writeScript(std::string(findPipeEnds) + R"(
        local function mode(fd) return bit.band(ffi.C.fcntl(fd, F_GETFL), 2048) ~= 0 and 'non-blocking' or 'blocking' end
        sendMessage(mode(readEnd) .. ' ' .. mode(writeEnd))
    )");
    const struct {
        std::vector<std::string> options;
        const char* output;
    } cases[] = {
        {{}, "blocking blocking\n"},
        {{"--nonblock-read"}, "non-blocking blocking\n"},
        {{"--nonblock-write"}, "blocking non-blocking\n"},
        {{"--nonblock-read", "--nonblock-write", "--worker", WORKER_BINARY}, "non-blocking non-blocking\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.options;
        arguments.push_back(script);
        const CommandResult run = workerRun(arguments);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.exit, exitWith(ExitStatus::Finished)) << run.errors;
    }
}

// Six requests get five replies: "quit" is answered with "bye" and ends the script, so "after
// quit" is never answered. Bad requests get a reply in words and do not end the run.
TEST(WorkerRun, ExamplesAnswerAsTheySay)
{
    const CommandResult requests = workerRun(
        {"--nonblock-read", EXAMPLES_DIR "/requests.lua"}, "add 2 3\nupper hi\nadd x\nfly\nquit\nafter quit\n");
    EXPECT_EQ(requests.output, "5\nHI\nadd needs two numbers\nunknown request: fly\nbye\n");
    EXPECT_EQ(requests.exit, exitWith(ExitStatus::Finished)) << requests.errors;

    // Without "quit" it ends as soon as its input is closed.
    const CommandResult closed = workerRun({"--nonblock-read", EXAMPLES_DIR "/requests.lua"}, "add 2 3\n");
    EXPECT_EQ(closed.output, "5\n");
    EXPECT_EQ(closed.exit, exitWith(ExitStatus::Finished)) << closed.errors;

    // The elapsed time differs from run to run, so it is matched as a number of any length, while
    // the rest of the output must fit the pattern from start to end.
    const CommandResult timing = workerRun({EXAMPLES_DIR "/timing.lua"}, "1000\nabc\n");
    EXPECT_TRUE(std::regex_match(
        timing.output, std::regex("sum of square roots up to 1000: 21097.5, in [0-9]+ ms\nnot a count: abc\n")))
        << timing.output;
    EXPECT_EQ(timing.exit, exitWith(ExitStatus::Finished)) << timing.errors;
}

// Answers "re:" and the request after sleeping the number of milliseconds
// it starts with; "crash" fails the script and "hang" never answers.
const char* const requests = R"(
while true do
  local m = receiveMessage()
  if m == nil then break end
  if m == 'crash' then error('asked to') end
  if m == 'hang' then while true do end end
  sleep(tonumber(m:match('^(%d+)')) or 0)
  sendMessage('re:' .. m)
end
)";

// Writes the script on the first call and returns the same path afterwards, so the path given to
// worker-run and the one put into the expected errors agree. The raw string opens with a newline,
// which makes the "crash" line the fifth, the number `traceback` expects.
const std::string& requestsScript()
{
    static const std::string script = writeScript(requests);
    return script;
}

// worker-run --jobs and its options on the requests script.
CommandResult jobsRun(std::vector<std::string> arguments, std::string_view input)
{
    // The script goes last, after the options.
    arguments.push_back(requestsScript());
    return workerRun(arguments, input);
}

// The leading number is the milliseconds the script sleeps, going 0, 1, 2, 0 and so on, so
// neighbouring requests finish at different times and replies have to be put back in order. The
// first two lines are "0 request 0" and "1 request 1".
std::string manyLines(int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += std::to_string(i % 3) + " request " + std::to_string(i) + "\n";
    }
    return lines;
}

// What the requests script answers to `lines`: "0 a\n1 b\n" gives "re:0 a\nre:1 b\n". The last
// line must end in a newline too; otherwise the search finds nothing, `end + 1` wraps to 0 and the
// loop starts over.
std::string repliesTo(const std::string& lines)
{
    std::string replies;
    for (std::size_t start = 0; start < lines.size();) {
        const std::size_t end = lines.find('\n', start);
        replies += "re:" + lines.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return replies;
}

struct JobsCase {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    std::string output;
    // May hold SCRIPT. Lines of worker-run and lines of the workers may be listed in either order,
    // as they are compared apart.
    std::string errors;
    // 0 when the requests were answered, 1 when some failed, 125 when the input itself was cut
    // short.
    int status;

    // So that a failure names its case.
    friend void PrintTo(const JobsCase& c, std::ostream* out) { *out << c.name; }
};

class WorkerRunJobs : public ::testing::TestWithParam<JobsCase> {};

// Standard error's lines by their writer: worker-run's own, then the
// workers'. Each keeps its order, but a worker may write its traceback
// before worker-run has printed the line of an earlier request.
std::pair<std::string, std::string> byWriter(const std::string& errors)
{
    std::pair<std::string, std::string> lines;
    for (std::size_t start = 0; start < errors.size();) {
        // Without a final newline the search gives the largest possible value, which the minimum
        // brings back to the last character. `size() - 1` cannot wrap, because the loop does not
        // run on empty text.
        const std::size_t end = std::min(errors.find('\n', start), errors.size() - 1);
        const std::string line = errors.substr(start, end + 1 - start);
        (line.starts_with("worker-run: ") ? lines.first : lines.second) += line;
        start = end + 1;
    }
    return lines;
}

// Both the actual and the expected errors go through `byWriter`, so only the order within each
// writer's lines counts. The output is compared directly, since its order is what most of the
// cases are about.
TEST_P(WorkerRunJobs, RepliesComeInInputOrderOrAsTheyFinishAndFailuresAreNamed)
{
    const CommandResult run = jobsRun(GetParam().options, GetParam().input);
    EXPECT_EQ(run.output, GetParam().output);
    EXPECT_EQ(byWriter(run.errors), byWriter(withScript(GetParam().errors, requestsScript())));
    EXPECT_EQ(run.exit, ExitResult::exited(GetParam().status));
}

// The worker's traceback, then worker-run's line: traceback + "worker-run: line 2: " + crashed.
const std::string traceback = raisedIn("SCRIPT", 5, "asked to");
// Follows "worker-run: line N: " or "worker-run: frame N: ", depending on the mode.
const std::string crashed
    = "the worker ended first: the script failed while running, or called os.exit(3) (status 3)\n";

// The 300 ms case appears twice to show both orders: by default the quick reply waits for the slow
// one, with `--unordered` it overtakes it. A failed request leaves no output unless
// `--failed-reply` is given, and an empty value for that still prints a blank line. In the cut raw
// input, 16 bytes are a whole frame of 4 + 7 and 5 bytes of the next.
const JobsCase jobsCases[] = {
    {"InOrder", {"--jobs=4"}, manyLines(300), repliesTo(manyLines(300)), "", 0},
    {"OneJob", {"-j", "1"}, "5 a\n0 b\n", "re:5 a\nre:0 b\n", "", 0},
    {"ASlowFirstLine", {"-j", "2"}, "300 slow\n0 quick\n", "re:300 slow\nre:0 quick\n", "", 0},
    {"AsTheyFinish", {"-j", "2", "--unordered"}, "300 slow\n0 quick\n", "re:0 quick\nre:300 slow\n", "", 0},
    {"Frames", {"-j", "3", "--raw"}, frames({"20 first", "0 second", std::string("5 with\nnewline\0", 15)}),
        frames({"re:20 first", "re:0 second", std::string("re:5 with\nnewline\0", 18)}), "", 0},
    {"NoInput", {"-j", "3"}, "", "", "", 0},
    {"ACrash", {"-j", "2"}, "1 a\ncrash\n2 c\n", "re:1 a\nre:2 c\n", traceback + "worker-run: line 2: " + crashed, 1},
    {"PastTheTimeOut", {"-j", "2", "--timeout=200"}, "hang\n1 b\nhang\n", "re:1 b\n",
        "worker-run: line 1: timed out; the worker was killed\n"
        "worker-run: line 3: timed out; the worker was killed\n",
        1},
    {"AFrame", {"-j", "1", "-r"}, frames({"crash", "0 next"}), frames({"re:0 next"}), traceback + "worker-run: frame 1: " + crashed,
        1},
    // In input order, the second failure is line 3's; the fourth line is
    // never printed.
    {"HaltAtTheSecondFailure", {"-j", "1", "--halt=2"}, "crash\n0 b\ncrash\n0 d\n", "re:0 b\n",
        traceback + "worker-run: line 1: " + crashed + traceback + "worker-run: line 3: " + crashed
            + "worker-run: stopped after 2 failed requests\n",
        1},
    // Line N of the output answers line N of the input.
    {"AFailedReplyText", {"-j", "2", "--failed-reply=FAILED"}, "1 a\ncrash\n2 c\n", "re:1 a\nFAILED\nre:2 c\n",
        traceback + "worker-run: line 2: " + crashed, 1},
    {"AnEmptyFailedReply", {"-j", "2", "--failed-reply="}, "crash\n0 b\n", "\nre:0 b\n", traceback + "worker-run: line 1: " + crashed,
        1},
    {"AFailedReplyFrame", {"-j", "1", "-r", "--failed-reply=none"}, frames({"crash", "0 next"}),
        frames({"none", "re:0 next"}), traceback + "worker-run: frame 1: " + crashed, 1},
    {"RawInputCutInsideAFrame", {"-j", "2", "-r"}, frames({"0 whole", "0 cut"}).substr(0, 16), frames({"re:0 whole"}),
        "worker-run: dropped 5 bytes of an unfinished frame at the end of standard input\n", 125},
};

INSTANTIATE_TEST_SUITE_P(
    Run, WorkerRunJobs, ::testing::ValuesIn(jobsCases), [](const auto& test) { return test.param.name; });

// Each line of `text`, sorted: what workers running at once print comes in
// no fixed order.
std::vector<std::string> sortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        // A last line without a newline ends the loop here; adding 1 to the failed search's result
        // would wrap to 0 and begin again.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A worker that could read worker-run's input would steal requests, and one that printed to its
// output would corrupt the replies. So its standard input must look empty and its prints must turn
// up on standard error.
TEST(WorkerRunJobs, AWorkerReadsNoRequestsAndPrintsNoReply)
{
    // Each worker reads its standard input from its start, as pread does
    // whatever the offset, and prints a line, then replies.
    const std::string script = writeScript(R"(
local ffi = require('ffi')
ffi.cdef('long pread(int fd, void *buffer, unsigned long size, long offset);')
local buffer = ffi.new('char[64]')
for request in function() return receiveMessage() end do
  print('said ' .. request)
  io.stdout:flush()
  sendMessage(request .. ' read ' .. tonumber(ffi.C.pread(0, buffer, 64, 0)) .. ' ' .. tostring(io.read('*l')))
end
)");
    for (const std::string& input : {std::string("a\nb\nc\n"), frames({"a", "b", "c"})}) {
        // Lines input starts with the "a" itself, whereas a frame starts with its header, so the
        // first byte tells the modes apart.
        const bool raw = input[0] != 'a';
        std::vector<std::string> arguments = {"--jobs=2", script};
        if (raw) {
            arguments.insert(arguments.begin(), "--raw");
        }
        const CommandResult run = workerRun(arguments, input);
        // "read 0 nil" means that `pread` got 0 bytes even from offset 0 and `io.read` met the end
        // of the file at once.
        EXPECT_EQ(run.output,
            raw ? frames({"a read 0 nil", "b read 0 nil", "c read 0 nil"})
                : "a read 0 nil\nb read 0 nil\nc read 0 nil\n");
        EXPECT_EQ(sortedLines(run.errors), (std::vector<std::string>{"said a", "said b", "said c"}));
        EXPECT_EQ(run.exit, ExitResult::exited(0));
    }
}

// A fault that would hit each worker alike must not be reported once per request. With 200
// requests and one or eight workers, one line is expected and no reply. A script that cannot load
// gives 2, one that ends cleanly before replying gives 125.
TEST(WorkerRunJobs, WorkersThatCannotStartStopTheRunAtOnceWithOneLine)
{
    const std::string missing = "/no/such/script.lua";
    const std::string misspelt = writeScript("local x = = 1");
    const struct {
        const char* name;
        std::string script;
        std::string errors;
        int status;
    } cases[] = {
        {"a missing script", missing,
            "worker-run: the script failed to load: cannot open " + missing + ": No such file or directory\n", 2},
        {"a syntax error", misspelt,
            "worker-run: the script failed to load: " + misspelt + ":1: unexpected symbol near '='\n", 2},
        {"a script that ends before its first reply", writeScript("os.exit(0)"),
            "worker-run: the workers fail before their first reply: the script finished (status 0)\n", 125},
    };
    for (const auto& c : cases) {
        for (const char* jobs : {"1", "8"}) {
            const CommandResult run = workerRun({"-j", jobs, c.script}, manyLines(200));
            EXPECT_EQ(run.output, "") << c.name << ", -j " << jobs;
            // The comparison is exact, so lines a sanitizer's runtime may add are taken out first.
            EXPECT_EQ(withoutSanitizerLines(run.errors), c.errors) << c.name << ", -j " << jobs;
            EXPECT_EQ(run.exit, ExitResult::exited(c.status)) << c.name << ", -j " << jobs;
        }
    }
}

// Only the start of the message is compared, because the number after it depends on the limits of
// the machine running the test.
TEST(WorkerRunJobs, ACountBeyondWhatTheMachineCanStartIsRefusedBeforeAnyWorkerStarts)
{
    const CommandResult run = workerRun({"--jobs=99999", EXAMPLES_DIR "/echo.lua"}, "a\n");
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(run.errors.starts_with("worker-run: 99999 workers are more than this machine can start: each takes 2"
                                       " processes or threads here, and it has room for "))
        << run.errors;
    EXPECT_EQ(run.exit, ExitResult::exited(125));
}

} // namespace
} // namespace worker::testing
