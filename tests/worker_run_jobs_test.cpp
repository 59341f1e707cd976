// worker-run --jobs: messages spread over a pool, replies in input order or
// as they come, failed requests named on standard error, and the status.

#include "support.h"

#include <gtest/gtest.h>

namespace worker::testing {
namespace {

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

// Runs worker-run on the requests script with `arguments` as its options: the binary goes in front
// and the script's path at the back, so a caller passes options alone. The limit of 20 seconds is
// far above the slowest reply here, which sleeps 300 ms.
CommandResult workerRun(std::vector<std::string> arguments, std::string_view input)
{
    // Written on the first call and shared by the later ones, since the script is the same for
    // every case.
    static const std::string script = writeScript(requests);
    arguments.insert(arguments.begin(), WORKER_RUN_BINARY);
    arguments.push_back(script);
    return runCommand(arguments, input, 20s);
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
        // The loop counts on a newline after every line, the last one included, as manyLines
        // writes them.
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
    // The third body is built with its length, 15, because it ends in a NUL byte, which a plain C
    // string would lose.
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
    };
    // A failed request makes the status 1, but the replies to the other requests are still
    // expected in the output.
    for (const auto& c : cases) {
        const CommandResult run = workerRun(c.options, c.input);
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
    };
    for (const auto& c : cases) {
        // The input is empty because the options alone must end the run, with status 125 and one
        // line that points to --help.
        const CommandResult run = workerRun(c.options, "");
        EXPECT_EQ(run.errors, c.error);
        EXPECT_EQ(run.exit, ExitResult::exited(125));
    }
}

} // namespace
} // namespace worker::testing
