// worker-run end to end: lines and raw mode, streaming, its options, and the
// status it passes on.

#include "support.h"

#include <gtest/gtest.h>

#include <regex>

namespace worker::testing {
namespace {

const std::string echo = EXAMPLES_DIR "/echo.lua";

CommandResult workerRun(std::vector<std::string> arguments, std::string_view input = "")
{
    arguments.insert(arguments.begin(), WORKER_RUN_BINARY);
    return runCommand(arguments, input);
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
        {"raw, ending inside a frame", {"-r"}, frames({"whole", "cut"}).substr(0, 14), frames({"whole"})},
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

TEST(WorkerRun, LinesModeAnswersEachLineBeforeTheNextArrives)
{
    parent::Launch launch;
    // The script speaks first, then answers each message.
    launch.commandLine
        = [script = writeScript("sendMessage('ready') local m = receiveMessage()"
                                " while m do sendMessage(m:upper()) m = receiveMessage() end")](int, int) {
              return std::vector<std::string>{WORKER_RUN_BINARY, script};
          };
    launch.onStandardStreams = true;
    parent::Launched run = parent::launch(launch);

    EXPECT_EQ(readUpTo(run.output.get(), 6, 10s), "ready\n");
    for (const std::string line : {"one", "two"}) {
        writeAll(run.input.get(), line + "\n", 10s);
        EXPECT_EQ(readUpTo(run.output.get(), 4, 10s), line == "one" ? "ONE\n" : "TWO\n");
    }
    run.input.reset();
    EXPECT_EQ(readUpTo(run.output.get(), 1, 10s), "");
    EXPECT_EQ(run.process.wait(10s), exitWith(ExitStatus::Finished));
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
        const char* errors;
    } cases[] = {
        {{}, "", "", 0, ""},
        {{}, "receiveMessage()", manyLines, 0, ""}, // stops reading early
        {{}, "error('boom')", "", 3, "worker-run: the script failed while running (status 3)\n"},
        {{}, "local = 1", "", 2, "worker-run: the script failed to load (status 2)\n"},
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

TEST(WorkerRun, ItsOwnFailuresGiveStatus125AndOneLine)
{
    const struct {
        std::vector<std::string> arguments;
        const char* errors;
    } cases[] = {
        {{}, "worker-run: no script given"},
        {{"--bogus", echo}, "worker-run: unknown option --bogus"},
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

    const CommandResult timing = workerRun({EXAMPLES_DIR "/timing.lua"}, "1000\nabc\n");
    EXPECT_TRUE(std::regex_match(
        timing.output, std::regex("sum of square roots up to 1000: 21097.5, in [0-9]+ ms\nnot a count: abc\n")))
        << timing.output;
    EXPECT_EQ(timing.exit, exitWith(ExitStatus::Finished)) << timing.errors;
}

} // namespace
} // namespace worker::testing
