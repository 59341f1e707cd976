// worker-run end to end: lines and raw mode, streaming, its options, and the
// status it passes on.

#include "frames.h"
#include "frames/frame_decoder.h"
#include "processes.h"
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <sys/resource.h>
#include <unistd.h>

namespace worker::testing {
namespace {

const std::string echo = EXAMPLES_DIR "/echo.lua";

// What worker-run says of a status 3, and how a script shows its error.
const std::string runFailed
    = "worker-run: the script failed while running, or called os.exit(3) (status 3); the worker prints no error:"
      " to see it, run the script's code under xpcall(main, debug.traceback) and write the message to io.stderr\n";

CommandResult workerRun(std::vector<std::string> arguments, std::string_view input = "")
{
    arguments.insert(arguments.begin(), WORKER_RUN_BINARY);
    return runCommand(arguments, input);
}

// worker-run started on pipes of the test's own, for tests that watch its
// streams while it runs. The test's ends are non-blocking.
struct LiveRun {
    parent::Launched launched; // its standard input and output
    parent::UniqueFd errors;   // its standard error
};

LiveRun startWorkerRun(std::vector<std::string> arguments, int inputPipeSize = 0)
{
    arguments.insert(arguments.begin(), WORKER_RUN_BINARY);
    parent::Pipe errors = parent::makePipe();
    parent::setNonBlocking(errors.readEnd.get(), true);
    parent::Launch launch;
    launch.commandLine = [arguments](int, int) { return arguments; };
    launch.onStandardStreams = true;
    launch.input.size = inputPipeSize;
    launch.process.controls.standardError = parent::StreamTarget::duplicateOf(errors.writeEnd.get());
    return {parent::launch(launch), std::move(errors.readEnd)};
}

std::string frames(const std::vector<std::string>& bodies)
{
    std::string stream;
    for (const std::string& body : bodies) {
        stream += parent::encodeFrame(body);
    }
    return stream;
}

TEST(WorkerRun, LinesAndRawModeCarryMessagesBothWays)
{
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string input;
        std::string output;
    } cases[] = {
        {"lines", {}, "hello\nworld\n", "hello\nworld\n"},
        {"an empty line, and a last line without its newline", {}, "\nlast", "\nlast\n"},
        {"raw", {"--raw"}, frames({"a", "", std::string("two\nlines\0", 10)}),
            frames({"a", "", std::string("two\nlines\0", 10)})},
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

TEST(WorkerRun, RawInputEndingInsideAFrameIsReported)
{
    const std::string dropped = " bytes of an unfinished frame at the end of standard input\n";
    const struct {
        const char* name;
        const char* source;
        std::string input;
        std::string output;
        int status;
        std::string errors;
    } cases[] = {
        {"a last frame cut short", "", frames({"whole", "cut"}).substr(0, 14), frames({"whole"}), 125,
            "worker-run: dropped 5" + dropped},
        // "hello" with a big-endian header, which claims 83886080 bytes.
        {"a header in the wrong byte order", "", std::string("\0\0\0\5hello", 9), "", 125,
            "worker-run: dropped 9" + dropped},
        {"a header cut short", "", frames({"whole"}) + std::string("\5\0", 2), frames({"whole"}), 125,
            "worker-run: dropped 2" + dropped},
        // It reads its input to the end first, so that worker-run does too.
        {"a script that fails as well keeps its status", "while receiveMessage() do end error('boom')",
            frames({"whole"}) + std::string("\5\0", 2), "", 3, runFailed + "worker-run: dropped 2" + dropped},
    };
    for (const auto& c : cases) {
        const std::string script = *c.source ? writeScript(c.source) : echo;
        const CommandResult run = workerRun({"--raw", script}, c.input);
        EXPECT_EQ(run.output, c.output) << c.name;
        EXPECT_EQ(run.errors, c.errors) << c.name;
        EXPECT_EQ(run.exit, ExitResult::exited(c.status)) << c.name;
    }
}

TEST(WorkerRun, LinesModeAnswersEachLineBeforeTheNextArrives)
{
    // The script speaks first, then answers each message.
    LiveRun run = startWorkerRun({writeScript("sendMessage('ready') local m = receiveMessage()"
                                              " while m do sendMessage(m:upper()) m = receiveMessage() end")});

    EXPECT_EQ(readUpTo(run.launched.output.get(), 6, 10s), "ready\n");
    for (const std::string line : {"one", "two"}) {
        writeAll(run.launched.input.get(), line + "\n", 10s);
        EXPECT_EQ(readUpTo(run.launched.output.get(), 4, 10s), line == "one" ? "ONE\n" : "TWO\n");
    }
    run.launched.input.reset();
    EXPECT_EQ(readUpTo(run.launched.output.get(), 1, 10s), "");
    EXPECT_EQ(run.launched.process.wait(10s), exitWith(ExitStatus::Finished));
}

TEST(WorkerRun, ALongLineArrivingInPiecesIsSearchedOnce)
{
    // Through a pipe of one page, worker-run reads the line in 24576 pieces.
    // Searched from its start after each piece, it would take over a minute
    // of processor time here (1.2 TB scanned); searched once, the run lasts
    // as long as the pipe's hand-overs, a few seconds.
    LiveRun run = startWorkerRun({writeScript("local m = receiveMessage()"
                                              " sendMessage(#m .. (m == string.rep('x', #m) and ' x' or ' other'))")},
        4096);
    const std::string line(96 << 20, 'x');
    writeAll(run.launched.input.get(), line + "\n", 30s);
    run.launched.input.reset();
    EXPECT_EQ(readUpTo(run.launched.output.get(), 64, 30s), std::to_string(line.size()) + " x\n");
    EXPECT_EQ(run.launched.process.wait(10s), exitWith(ExitStatus::Finished));
}

// A signal ignored when worker-run starts stays ignored, by it and by the
// worker; the stop signals must reach worker-run at their defaults. A worker
// ended by SIGQUIT must not leave a core file behind.
void stopSignalsAtTheirDefaults()
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        std::signal(signal, SIG_DFL);
    }
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
}

TEST(WorkerRun, StopSignalsArePassedOnToTheWorker)
{
    stopSignalsAtTheirDefaults();

    // Each script tells its process id, then spins, holding its output open
    // (worker-run relays) or closed (worker-run waits for its end; the script
    // says so on standard error, as worker-run's output stays open).
    const std::string tellPid = "ffi.cdef('int getpid(void); int close(int);')"
                                " sendMessage(string.format('%10d', ffi.C.getpid()))";
    const struct {
        const char* name;
        std::string script;
        bool outputClosed;
    } phases[] = {
        {"while relaying", writeScript(tellPid + " while true do end"), false},
        {"while waiting",
            writeScript(
                findPipeEnds + tellPid + " ffi.C.close(writeEnd) io.stderr:write('closed\\n') while true do end"),
            true},
    };
    for (const auto& phase : phases) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
            const std::string name = std::string(phase.name) + ", " + strsignal(signal);
            LiveRun run = startWorkerRun({phase.script});
            const WatchedProcess worker(std::stoi(readUpTo(run.launched.output.get(), 11, 10s)));
            if (phase.outputClosed) {
                EXPECT_EQ(readUpTo(run.errors.get(), 7, 10s), "closed\n") << name;
            }
            ASSERT_EQ(::kill(run.launched.process.pid(), signal), 0);
            EXPECT_EQ(run.launched.process.wait(10s), ExitResult::exited(128 + signal)) << name;
            EXPECT_TRUE(worker.ended()) << name;
            EXPECT_EQ(readUpTo(run.errors.get(), 1, 10s), "") << name;
        }
    }

    // SIGKILL cannot be passed on: the worker dies with worker-run all the same.
    LiveRun run = startWorkerRun({phases[0].script});
    const WatchedProcess worker(std::stoi(readUpTo(run.launched.output.get(), 11, 10s)));
    ASSERT_EQ(::kill(run.launched.process.pid(), SIGKILL), 0);
    EXPECT_EQ(run.launched.process.wait(10s), ExitResult::signaled(SIGKILL));
    EXPECT_TRUE(worker.ended(10s)) << "the worker outlived worker-run";
}

TEST(WorkerRun, ClosedOutputEndsTheRunQuietly)
{
    std::string lines;
    for (int i = 0; i < 1000; ++i) {
        lines += "line\n";
    }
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
        EXPECT_EQ(readUpTo(run.launched.output.get(), 5, 10s), "line\n") << c.name;
        run.launched.output.reset();
        writeAll(run.launched.input.get(), c.input, 10s);
        run.launched.input.reset();
        // As a program in a pipeline ends: the status of SIGPIPE, no word.
        EXPECT_EQ(run.launched.process.wait(10s), ExitResult::exited(128 + SIGPIPE)) << c.name;
        EXPECT_EQ(readUpTo(run.errors.get(), 1, 10s), "") << c.name;
    }
}

TEST(WorkerRun, PassesOnTheWorkersStatusAndSaysWhatItMeans)
{
    std::string manyLines;
    for (int i = 0; i < 100000; ++i) {
        manyLines += "line\n";
    }
    const struct {
        std::vector<std::string> options;
        const char* source;
        std::string input;
        int status;
        std::string errors;
    } cases[] = {
        {{}, "", "", 0, ""},
        {{}, "receiveMessage()", manyLines, 0, ""}, // stops reading early
        {{}, "error('boom')", "", 3, runFailed},
        {{}, "os.exit(3)", "", 3, runFailed},
        // Loads in worker-run too: the status is the script's own.
        {{}, "os.exit(2)", "", 2, "worker-run: the script failed to load, or called os.exit(2) (status 2)\n"},
        {{}, "os.exit(1)", "", 1, "worker-run: the script called os.exit(1) (status 1)\n"},
        {{}, "os.exit(42)", "", 42, "worker-run: the worker exited with status 42\n"},
        {{}, "ffi.cdef('int raise(int);') ffi.C.raise(15)", "", 128 + 15,
            "worker-run: the worker was killed by signal 15 (Terminated)\n"},
        {{"--timeout=100"}, "while true do end", "", 128 + 9,
            "worker-run: the worker did not end within 100 ms and was killed\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.options;
        arguments.push_back(writeScript(c.source));
        const CommandResult run = workerRun(arguments, c.input);
        EXPECT_EQ(run.exit, ExitResult::exited(c.status)) << c.source;
        EXPECT_EQ(run.errors, c.errors) << c.source;
    }
}

TEST(WorkerRun, WithAGracePeriodTheWorkerEndsSoonAfterItsInputAndWorkerRunAddsNoWords)
{
    const struct {
        const char* source;
        std::string input;
        int status;
        std::string output;
        const char* errors;
    } cases[] = {
        {"while true do end", "", 128 + 9, "", ""},
        {"while receiveMessage() do end while true do end", frames({"a", "b"}), 128 + 9, "", ""},
        {"local m = receiveMessage() while m do sendMessage(m) m = receiveMessage() end", frames({"x", ""}), 0,
            frames({"x", ""}), ""},
        {"receiveMessage() sleep(100)", "", 0, "", ""}, // ends within the grace period
        {"io.stderr:write('own words\\n') error('boom')", "", 3, "", "own words\n"},
        {"os.exit(42)", "", 42, "", ""},
        {"local = 1", "", 2, "", ""},
    };
    for (const auto& c : cases) {
        const CommandResult run = workerRun({"--raw", "--grace=1000", writeScript(c.source)}, c.input);
        EXPECT_EQ(run.exit, ExitResult::exited(c.status)) << c.source;
        EXPECT_EQ(run.output, c.output) << c.source;
        EXPECT_EQ(run.errors, c.errors) << c.source;
    }
}

TEST(WorkerRun, WithAGracePeriodTheWorkerEndsSoonAfterItsOutputBreaks)
{
    parent::Launch launch;
    launch.commandLine = [script = writeScript("sendMessage('x') while true do end")](int, int) {
        return std::vector<std::string>{WORKER_RUN_BINARY, "--grace=200", script};
    };
    launch.onStandardStreams = true;
    parent::Launched run = parent::launch(launch);
    run.output.reset(); // standard input stays open
    EXPECT_EQ(run.process.wait(10s), ExitResult::exited(128 + 9));
}

TEST(WorkerRun, LoadFailuresSayWhy)
{
    const std::string missing = ::testing::TempDir() + "no-such-script.lua";
    const std::string directory = std::filesystem::temp_directory_path().string();
    const std::string syntaxError = writeScript("local = 1");
    const std::string laterSyntaxError = writeScript("#!/usr/bin/env worker\n\nlocal = 1\n");
    const std::string notBytecode = writeScript("\x1b"
                                                "not really bytecode");
    const std::string failed = "worker-run: the script failed to load (status 2): ";
    const struct {
        std::string script;
        std::string errors;
    } cases[] = {
        {missing, failed + "cannot open " + missing + ": No such file or directory\n"},
        {directory, failed + "cannot read " + directory + ": Is a directory\n"},
        {syntaxError, failed + syntaxError + ":1: '<name>' expected near '='\n"},
        // The "#" line counts, as the worker's own loader counts it.
        {laterSyntaxError, failed + laterSyntaxError + ":3: '<name>' expected near '='\n"},
        {notBytecode, failed + notBytecode + ": cannot load incompatible bytecode\n"},
    };
    for (const auto& c : cases) {
        const CommandResult run = workerRun({c.script});
        EXPECT_EQ(run.exit, exitWith(ExitStatus::LoadFailed)) << c.script;
        EXPECT_EQ(run.errors, c.errors);
    }
}

TEST(WorkerRun, ItsOwnFailuresGiveStatus125AndOneLine)
{
    const struct {
        std::vector<std::string> arguments;
        const char* errors;
    } cases[] = {
        {{}, "worker-run: no script given"},
        {{"--bogus", echo}, "worker-run: unknown option --bogus"},
        {{"--bogus=1", echo}, "worker-run: unknown option --bogus=1"},
        // Flags take no value, rather than being read as another option.
        {{"--raw=1", echo}, "worker-run: option --raw takes no value"},
        {{"--nonblock-read=yes", echo}, "worker-run: option --nonblock-read takes no value"},
        {{"--help=me"}, "worker-run: option --help takes no value"},
        {{"-t"}, "worker-run: option -t needs a value"},
        {{"--timeout=soon", echo}, "worker-run: the time-out must be a positive number of milliseconds, not 'soon'"},
        {{echo, echo}, "worker-run: one script only, not 2"},
        {{"--worker=/no/such/worker", echo}, "worker-run: cannot start /no/such/worker: No such file or directory"},
    };
    for (const auto& c : cases) {
        const CommandResult run = workerRun(c.arguments);
        EXPECT_EQ(run.exit, ExitResult::exited(125)) << c.errors;
        EXPECT_EQ(run.errors.rfind(c.errors, 0), 0u) << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    }
}

TEST(WorkerRun, OptionsReachTheWorker)
{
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

// worker-run --jobs and its options on the requests script.
CommandResult jobsRun(std::vector<std::string> arguments, std::string_view input)
{
    static const std::string script = writeScript(requests);
    arguments.push_back(script);
    return workerRun(arguments, input);
}

std::string manyLines(int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += std::to_string(i % 3) + " request " + std::to_string(i) + "\n";
    }
    return lines;
}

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

TEST(WorkerRunJobs, RepliesComeInInputOrderOrAsTheyFinishAndFailuresAreNamed)
{
    const std::string lines = manyLines(300);
    std::string framed;
    std::string framedReplies;
    for (const std::string& body :
        std::vector<std::string>{"20 first", "0 second", std::string("5 with\nnewline\0", 15)}) {
        framed += parent::encodeFrame(body);
        framedReplies += parent::encodeFrame("re:" + body);
    }
    const std::string crashed
        = "the worker ended first: the script failed while running, or called os.exit(3) (status 3)\n";
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string input;
        std::string output;
        std::string errors;
        int status;
    } cases[] = {
        {"in order", {"--jobs=4"}, lines, repliesTo(lines), "", 0},
        {"one job", {"-j", "1"}, "5 a\n0 b\n", "re:5 a\nre:0 b\n", "", 0},
        {"a slow first line", {"-j", "2"}, "300 slow\n0 quick\n", "re:300 slow\nre:0 quick\n", "", 0},
        {"as they finish", {"-j", "2", "--unordered"}, "300 slow\n0 quick\n", "re:0 quick\nre:300 slow\n", "", 0},
        {"frames", {"-j", "3", "--raw"}, framed, framedReplies, "", 0},
        {"no input", {"-j", "3"}, "", "", "", 0},
        {"a crash", {"-j", "2"}, "1 a\ncrash\n2 c\n", "re:1 a\nre:2 c\n", "worker-run: line 2: " + crashed, 1},
        {"past the time-out", {"-j", "2", "--timeout=200"}, "hang\n1 b\nhang\n", "re:1 b\n",
            "worker-run: line 1: timed out; the worker was killed\n"
            "worker-run: line 3: timed out; the worker was killed\n",
            1},
        {"a frame", {"-j", "1", "-r"}, parent::encodeFrame("crash") + parent::encodeFrame("0 next"),
            parent::encodeFrame("re:0 next"), "worker-run: frame 1: " + crashed, 1},
        {"raw input cut inside a frame", {"-j", "2", "-r"}, frames({"0 whole", "0 cut"}).substr(0, 16),
            frames({"re:0 whole"}), "worker-run: dropped 5 bytes of an unfinished frame at the end of standard input\n",
            125},
    };
    for (const auto& c : cases) {
        const CommandResult run = jobsRun(c.options, c.input);
        EXPECT_EQ(run.output, c.output) << c.name;
        EXPECT_EQ(run.errors, c.errors) << c.name;
        EXPECT_EQ(run.exit, ExitResult::exited(c.status)) << c.name;
    }
}

TEST(WorkerRunJobs, WrongJobOptionsAreUsageErrors)
{
    const struct {
        std::vector<std::string> options;
        const char* error;
    } cases[] = {
        {{"-j", "0"}, "worker-run: the number of jobs must be a positive number, not '0' (see worker-run --help)\n"},
        {{"--jobs=x"}, "worker-run: the number of jobs must be a positive number, not 'x' (see worker-run --help)\n"},
        {{"--unordered"}, "worker-run: --unordered goes with --jobs (see worker-run --help)\n"},
        {{"-j", "2", "--check-confinement"},
            "worker-run: --check-confinement does not go with --jobs (see worker-run --help)\n"},
    };
    for (const auto& c : cases) {
        const CommandResult run = jobsRun(c.options, "");
        EXPECT_EQ(run.errors, c.error);
        EXPECT_EQ(run.exit, ExitResult::exited(125));
    }
}

TEST(WorkerRunJobs, AStopSignalOrAClosedOutputShutsThePoolDownQuietly)
{
    stopSignalsAtTheirDefaults();
    // Each worker tells its process id on standard error as it starts; a
    // request makes it spin.
    const std::string spinning = writeScript("ffi.cdef('int getpid(void);')"
                                             " io.stderr:write(string.format('%10d\\n', ffi.C.getpid()))"
                                             " while receiveMessage() do while true do end end");
    // SIGKILL cannot be handled: the workers die with worker-run all the same.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGKILL}) {
        LiveRun run = startWorkerRun({"--jobs=2", spinning});
        std::vector<std::unique_ptr<WatchedProcess>> workers;
        for (int i = 0; i < 2; ++i) {
            workers.push_back(std::make_unique<WatchedProcess>(std::stoi(readUpTo(run.errors.get(), 11, 10s))));
        }
        writeAll(run.launched.input.get(), "spin\nspin\nqueued\n", 10s);
        ASSERT_EQ(::kill(run.launched.process.pid(), signal), 0);
        EXPECT_EQ(run.launched.process.wait(10s),
            signal == SIGKILL ? ExitResult::signaled(SIGKILL) : ExitResult::exited(128 + signal))
            << strsignal(signal);
        for (const auto& worker : workers) {
            EXPECT_TRUE(worker->ended(signal == SIGKILL ? 10s : 0ms)) << strsignal(signal);
        }
        EXPECT_EQ(readUpTo(run.errors.get(), 1, 10s), "") << strsignal(signal);
    }

    std::string lines;
    for (int i = 0; i < 1000; ++i) {
        lines += "0 line\n";
    }
    LiveRun run = startWorkerRun({"-j", "3", writeScript(requests)});
    writeAll(run.launched.input.get(), lines, 10s);
    EXPECT_EQ(readUpTo(run.launched.output.get(), 9, 10s), "re:0 line");
    run.launched.output.reset();
    writeAll(run.launched.input.get(), lines, 10s);
    run.launched.input.reset();
    EXPECT_EQ(run.launched.process.wait(10s), ExitResult::exited(128 + SIGPIPE));
    EXPECT_EQ(readUpTo(run.errors.get(), 1, 10s), "");
}

} // namespace
} // namespace worker::testing
