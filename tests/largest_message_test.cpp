// The largest message a parent takes from its worker: a frame past it is
// refused from its header alone and kills the worker, in the library
// (WorkerProcess, Caller, Pool) and in worker-run (lines, raw, --jobs).

#include "call_result_printer.h"
#include "frames.h"
#include "pool_results.h"
#include "support.h"
#include "worker_run_process.h"

#include <worker/caller.h>
#include <worker/pool.h>

#include <gtest/gtest.h>

#include <csignal>
#include <limits>

namespace worker::testing {
namespace {

using parent::CallResult;

// The texts and requests below spell out 1024 and 1025, so a change here means changing them too.
constexpr std::uint64_t limit = 1024;
const std::string overTheLimit = "the worker sent a message of 1025 bytes, over the limit of 1024 bytes";
const ExitResult killed = ExitResult::signaled(SIGKILL);

// Answers each request with a message of the size it names.
const char* const sized
    = "for request in function() return receiveMessage() end do sendMessage(string.rep('x', tonumber(request))) end";

// Leaving out maxMessage gives the limit above; passing nullopt leaves the option unset, so that
// the library's default applies.
parent::WorkerOptions limited(const std::string& source, std::optional<std::uint64_t> maxMessage = limit)
{
    auto options = optionsFor(writeScript(source));
    options.maxMessage = maxMessage;
    return options;
}

TEST(LargestMessage, AMessageOfTheLimitPassesAndOneByteMoreKillsTheWorker)
{
    parent::WorkerProcess worker(limited(sized));
    worker.send("1024");
    EXPECT_EQ(worker.receive(), std::string(1024, 'x'));
    worker.send("1025");
    // Caught by hand rather than with EXPECT_THROW, because the text of the error is checked too.
    try {
        worker.receive();
        ADD_FAILURE() << "a message over the limit was taken";
    } catch (const parent::MessageTooLarge& error) {
        EXPECT_EQ(std::string(error.what()), overTheLimit);
    }
    // Nothing more is read from it, and nothing of the frame is held.
    EXPECT_EQ(worker.buffered(), 0u);
    // The refusal counts as the end of the output: a further tryReceive gives nullopt instead of
    // throwing again.
    EXPECT_TRUE(worker.outputEnded());
    EXPECT_EQ(worker.tryReceive(), std::nullopt);
    EXPECT_EQ(waitForExit(worker), killed);
}

TEST(LargestMessage, IsRefusedFromItsHeaderWithoutWaitingForTheBody)
{
    // A header that claims 4 GiB, a few bytes of body, and then nothing:
    // the parent neither waits for the rest nor takes the bytes in.
    parent::WorkerProcess worker(limited(std::string(findPipeEnds) + R"(
ffi.cdef('long write(int, const char *, unsigned long);')
local frame = '\255\255\255\255body'
ffi.C.write(writeEnd, frame, #frame)
receiveMessage()
)"));
    // The four bytes of 255 are a length of 4294967295, with four bytes of body behind them. The
    // script then blocks in receiveMessage and keeps its pipe open, so no end of file can cut the
    // wait short. A parent that waited for the body would use up the 10 seconds; ending within 5
    // shows that the header was enough.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(worker.receive(10s), parent::MessageTooLarge);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(worker.buffered(), 0u);
    EXPECT_EQ(waitForExit(worker), killed);
}

// An explicit limit is taken as given, confined or not, even 1 << 40, which a 32-bit frame length
// cannot reach. Left unset, it becomes 4294967295 unconfined and confinedMaxMessage under
// confinement.
TEST(LargestMessage, SettlesAsTheOptionsSay)
{
    const struct {
        const char* name;
        std::optional<std::uint64_t> maxMessage;
        bool confined;
        std::uint64_t settled;
    } cases[] = {
        {"unconfined, by default", std::nullopt, false, std::numeric_limits<std::uint32_t>::max()},
        {"given", 5, false, 5},
        {"given past the frame's own", std::uint64_t(1) << 40, false, std::uint64_t(1) << 40},
        {"confined, by default", std::nullopt, true, parent::confinedMaxMessage},
        {"confined, given", 7, true, 7},
    };
    // Pins the value itself, 67108864 bytes, since the table compares with the constant and would
    // follow any change to it.
    EXPECT_EQ(parent::confinedMaxMessage, 64u << 20);
    for (const auto& c : cases) {
        auto options = limited("receiveMessage()", c.maxMessage);
        // The cheapest layer, which every machine running these tests has.
        options.controls.confinement.noNewPrivileges = c.confined;
        parent::WorkerProcess worker(options);
        EXPECT_EQ(worker.maxMessage(), c.settled) << c.name;
        worker.closeInput();
        EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished)) << c.name;
    }
}

// A Caller does not replace its worker: the request after the refused one fails with the same
// kill, though its own reply would have been small enough.
TEST(LargestMessage, FailsTheCallersRequestWithTheWorkersEnding)
{
    parent::Caller caller(limited(sized));
    EXPECT_EQ(caller.call("3"), CallResult::replied("xxx"));
    const CallResult refused = caller.call("1025");
    EXPECT_EQ(refused, CallResult::tooLarge(overTheLimit, killed));
    EXPECT_EQ(parent::describe(refused), "the reply was refused and the worker killed: " + overTheLimit);
    EXPECT_EQ(caller.call("3"), CallResult::workerEnded(killed));
}

// Results come in the order of the requests. The reply ahead of the refused one is kept, the
// refused one carries the reason, and the two behind it get just the worker's ending.
TEST(LargestMessage, FailsTheRequestsInFlightBehindTheRefusedOne)
{
    parent::Caller caller(limited(sized));
    const std::vector<std::string> requests = {"1", "1025", "2", "3"};
    const std::vector<CallResult> results = caller.callAll(requests, 4);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], CallResult::replied("x"));
    EXPECT_EQ(results[1], CallResult::tooLarge(overTheLimit, killed));
    EXPECT_EQ(results[2], CallResult::workerEnded(killed));
    EXPECT_EQ(results[3], CallResult::workerEnded(killed));
}

// Unlike a Caller, the pool goes on after the kill: the second request, exactly at the limit, is
// answered in full.
TEST(LargestMessage, FailsThePoolsRequestAndANewWorkerServesTheNext)
{
    parent::PoolOptions options;
    options.worker = limited(sized);
    parent::Pool pool(options);
    EXPECT_EQ(ask(pool, "1025"), CallResult::tooLarge(overTheLimit, killed));
    EXPECT_EQ(ask(pool, "1024"), CallResult::replied(std::string(1024, 'x')));
    pool.shutdown(parent::Queued::Finish, 10s);
    // Read after the shutdown, when both requests are settled: one counts as refused and one as
    // replied, with no overlap.
    const parent::PoolFigures figures = pool.figures();
    EXPECT_EQ(figures.tooLarge, 1u);
    EXPECT_EQ(figures.replied, 1u);
}

// worker-run with --max-message=1K and a script that sends "ok", then a
// message of 1025 bytes, then "never seen".
struct RunCase {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    // The exit code of worker-run. With a single worker it is 128 plus the signal, 137 for
    // SIGKILL; with --jobs a failed line gives 1.
    int status;
    std::string output;
    std::string errors;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of its raw bytes.
void PrintTo(const RunCase& c, std::ostream* out)
{
    *out << c.name;
}

class WorkerRunLargestMessage : public ::testing::TestWithParam<RunCase> {};

TEST_P(WorkerRunLargestMessage, PrintsOneLineAndExitsWithTheKill)
{
    const RunCase& c = GetParam();
    const std::string script = writeScript("for request in function() return receiveMessage() end do"
                                           " if request == 'big' then sendMessage(string.rep('x', 1025))"
                                           " else sendMessage(request) end end");
    // The limit comes first, then the case's own options, and the script last. 1K is 1024 bytes,
    // so the 1025 bytes sent for "big" are one too many.
    std::vector<std::string> arguments = {"--max-message=1K"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(script);
    const CommandResult run = workerRun(arguments, c.input);
    EXPECT_EQ(run.exit, ExitResult::exited(c.status));
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors, c.errors);
}

// Built from overTheLimit, which is defined earlier in the same file and is therefore initialized
// first; the cases below copy this string in turn.
const std::string refusedLine = "worker-run: " + overTheLimit + " (--max-message), and was killed\n";

INSTANTIATE_TEST_SUITE_P(Run, WorkerRunLargestMessage,
    ::testing::Values(RunCase{"Lines", {}, "ok\nbig\nnever seen\n", 128 + SIGKILL, "ok\n", refusedLine},
        // What came before the refused frame goes out whole, and nothing of it.
        RunCase{"Raw", {"--raw"}, frames({"ok", "big", "never seen"}), 128 + SIGKILL, frames({"ok"}), refusedLine},
        RunCase{"Jobs", {"--jobs=1", "--pipeline=1"}, "ok\nbig\nafter\n", 1, "ok\nafter\n",
            "worker-run: line 2: the reply was refused and the worker killed: " + overTheLimit + "\n"},
        // Whether or not the killed worker had read the request behind,
        // it is answered once.
        RunCase{"JobsPipelined", {"--jobs=1", "--pipeline=4", "--safe-to-retry"}, "ok\nbig\nafter\n", 1,
            "ok\nafter\n", "worker-run: line 2: the reply was refused and the worker killed: " + overTheLimit + "\n"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(WorkerRunLargestMessage, IsASizeInBytesKMOrG)
{
    // In turn: zero, an unknown suffix, a sign, a suffix without a number, and an overflow.
    // 20000000000 times 2^30 is about 2.1e19, past the largest 64-bit value of about 1.8e19. Each
    // is refused with status 125, and the message quotes the text as it was typed.
    for (const std::string size : {"0", "1X", "-1", "K", "20000000000G"}) {
        const CommandResult run = workerRun({"--max-message=" + size, writeScript("")});
        EXPECT_EQ(run.exit, ExitResult::exited(125)) << size;
        EXPECT_EQ(run.errors,
            "worker-run: the largest message must be a size in bytes, K, M or G, not '" + size
                + "' (see worker-run --help)\n")
            << size;
    }
}

} // namespace
} // namespace worker::testing
