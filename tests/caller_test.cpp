// Request and reply on one worker: replies matched to their requests however
// many and however large, and every way a call can end without a reply.

#include "call_result_printer.h"
#include "marker_path.h"
#include "process_checks.h"
#include "support.h"

#include <worker/caller.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace worker::testing {
namespace {

using parent::Caller;
using parent::CallResult;

// Each request's reply differs from the request, so a reply given to the
// wrong request, or a request echoed back unread, shows.
const char* const tagging
    = "while true do local m = receiveMessage() if not m then break end sendMessage('re:' .. m) end";

// Request i is "i:" padded to `size` with a letter that changes with i: for i = 27 and size 6,
// "27:bbb". A size below the prefix's length leaves the prefix whole, so size 0 still gives
// distinct requests.
std::vector<std::string> numberedRequests(std::size_t count, std::size_t size)
{
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < count; ++i) {
        std::string request = std::to_string(i) + ":";
        request.resize(std::max(size, request.size()), static_cast<char>('a' + i % 26));
        requests.push_back(std::move(request));
    }
    return requests;
}

// The cases of a table test go by their names.
const auto byName = [](const auto& tested) { return std::string(tested.param.name); };

struct MatchingCase {
    const char* name;
    std::size_t count;
    std::size_t size;
    std::size_t window;
};

// GoogleTest finds this by argument-dependent lookup, so it must be in the namespace of the type.
// Without it, a failure would show the parameter as raw bytes.
void PrintTo(const MatchingCase& c, std::ostream* out)
{
    *out << c.name;
}

class CallerMatching : public ::testing::TestWithParam<MatchingCase> {};

TEST_P(CallerMatching, RepliesComeBackMatchedToTheirRequests)
{
    const MatchingCase& c = GetParam();
    Caller caller(optionsFor(writeScript(tagging)));
    const auto requests = numberedRequests(c.count, c.size);
    const auto results = caller.callAll(requests, c.window, 20s);
    ASSERT_EQ(results.size(), requests.size());
    // Stops at the first mismatch, since one reply out of step would make those after it fail too.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ASSERT_EQ(results[i], CallResult::replied("re:" + requests[i])) << "request " << i;
    }
    // The batch must leave nothing behind: a surplus reply would spoil this call.
    EXPECT_EQ(caller.call("one more"), CallResult::replied("re:one more"));
    // With its input closed, receiveMessage returns nil, so the loop breaks and the script ends
    // normally.
    EXPECT_EQ(caller.finish(5s), exitWith(ExitStatus::Finished));
}

// A window equal to the count, as in allAtOnce and large, lets every request be outstanding
// together. The large requests are 4 MiB each, 32 MiB in each direction, and so take the path that
// receiveMessage keeps for bodies of 1 MiB and more.
INSTANTIATE_TEST_SUITE_P(Caller, CallerMatching,
    ::testing::Values(MatchingCase{"one", 1, 0, 1}, MatchingCase{"oneAtATime", 200, 64, 1},
        // All sent before any reply is read: far more than both pipes hold.
        MatchingCase{"allAtOnce", 1000, 4096, 1000}, MatchingCase{"large", 8, 4 << 20, 8},
        MatchingCase{"aWindowOfSeven", 300, 100000, 7}),
    byName);

// Each script answers two requests and then ends in its own way; `ending` is how the parent should
// see that.
struct EndingCase {
    const char* name;
    const char* script;
    ExitResult ending;
};

void PrintTo(const EndingCase& c, std::ostream* out)
{
    *out << c.name;
}

class CallerEnding : public ::testing::TestWithParam<EndingCase> {};

// Four requests go out and two are answered. The replies that came before the end still count, and
// both requests left over get the worker's ending as their result.
TEST_P(CallerEnding, AWorkerThatEndsFailsWhatItLeftUnanswered)
{
    const EndingCase& c = GetParam();
    Caller caller(optionsFor(writeScript(c.script)));
    const pid_t pid = caller.pid();
    const std::vector<std::string> requests{"a", "b", "c", "d"};
    const auto results = caller.callAll(requests, 4, 10s);
    const std::vector<CallResult> expected{CallResult::replied("a"), CallResult::replied("b"),
        CallResult::workerEnded(c.ending), CallResult::workerEnded(c.ending)};
    EXPECT_EQ(results, expected);
    // A dead worker is not replaced: later calls report the same ending.
    EXPECT_EQ(caller.call("e", 10s), CallResult::workerEnded(c.ending)) << "a later call";
    EXPECT_TRUE(reapedAndGone(pid));
}

// The endings cover a Lua error, an exit status of the script's choosing, a signal (15 is SIGTERM)
// and a normal finish. In tornReply the script tries descriptors 3 to 20, not knowing which one is
// its output; it still finishes normally, so the half-written reply shows up as an ended worker.
INSTANTIATE_TEST_SUITE_P(Caller, CallerEnding,
    ::testing::Values(EndingCase{"error",
                          "sendMessage(receiveMessage()) sendMessage(receiveMessage()) receiveMessage() error('boom')",
                          exitWith(ExitStatus::RunFailed)},
        EndingCase{
            "exit", "sendMessage(receiveMessage()) sendMessage(receiveMessage()) os.exit(7)", ExitResult::exited(7)},
        EndingCase{"signal",
            "sendMessage(receiveMessage()) sendMessage(receiveMessage()) ffi.cdef('int raise(int);') "
            "ffi.C.raise(15)",
            ExitResult::signaled(SIGTERM)},
        // Its output ends inside a reply's frame: a header, then no body.
        EndingCase{"tornReply",
            "sendMessage(receiveMessage()) sendMessage(receiveMessage()) "
            "ffi.cdef('long write(int, const char*, unsigned long);') "
            "for fd = 3, 20 do ffi.C.write(fd, '\\9\\0\\0\\0', 4) end",
            exitWith(ExitStatus::Finished)}),
    byName);

TEST(Caller, AWorkerIsSeenToEndWhileAProcessItStartedHoldsItsPipe)
{
    // The background sleep inherits the worker's pipe ends, so the pipe
    // stays open after the worker has gone.
    const std::string pidFile = writeScript("");
    // The exec makes the background shell become the sleep, so $! is the sleep's own process id.
    // Its standard streams go to /dev/null, and the path that writeScript made for an empty script
    // receives the id.
    Caller caller(optionsFor(writeScript("os.execute('exec sleep 30 </dev/null >/dev/null 2>&1 & echo $! > " + pidFile
        + "') sendMessage(receiveMessage()) receiveMessage() error('gone')")));
    const pid_t pid = caller.pid();
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> requests{"a", "b"};
    const std::vector<CallResult> expected{
        CallResult::replied("a"), CallResult::workerEnded(exitWith(ExitStatus::RunFailed))};
    EXPECT_EQ(caller.callAll(requests, 2, 20s), expected);
    // Well under the 30 s that the sleep holds the pipe, so the ending cannot have been learned
    // from the pipe closing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(reapedAndGone(pid));
    const pid_t holder = static_cast<pid_t>(std::stol(readFile(pidFile)));
    // Guards the kill below, which for 0 would signal the test's own process group and for -1
    // every process it may signal.
    ASSERT_GT(holder, 0);
    // Success also proves that the sleep was alive, and so that the pipe was still held when the
    // results came in.
    EXPECT_EQ(::kill(holder, SIGKILL), 0) << "the sleep holding the pipe should still run";
}

struct ScriptCase {
    const char* name;
    const char* script;
};

void PrintTo(const ScriptCase& c, std::ostream* out)
{
    *out << c.name;
}

class CallerTimeOut : public ::testing::TestWithParam<ScriptCase> {};

// The time-out covers sending as well as waiting for the reply: 1 MiB is more than a pipe holds by
// default, so a worker that never reads blocks the call while it is still writing.
TEST_P(CallerTimeOut, ACallPastItsTimeOutKillsTheWorker)
{
    Caller caller(optionsFor(writeScript(GetParam().script)));
    const pid_t pid = caller.pid();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(caller.call(std::string(1 << 20, 'x'), 100ms), CallResult::timedOut());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(reapedAndGone(pid));
    // Only the call that ran out of time reports timedOut; later ones report the SIGKILL that
    // followed from it.
    EXPECT_EQ(caller.call("again"), CallResult::workerEnded(ExitResult::signaled(SIGKILL)));
    // Killing a worker that has already ended returns its recorded ending.
    EXPECT_EQ(caller.kill(), ExitResult::signaled(SIGKILL));
}

INSTANTIATE_TEST_SUITE_P(Caller, CallerTimeOut,
    ::testing::Values(ScriptCase{"busy", "receiveMessage() while true do end"},
        ScriptCase{"silent", "receiveMessage() receiveMessage()"},
        // It never reads, so the request cannot even be sent whole.
        ScriptCase{"notReading", "while true do sleep(1000) end"}),
    byName);

class CallerKill : public ::testing::TestWithParam<ScriptCase> {};

// The call gets 20 s and the kill comes after about 100 ms, so the result must be the worker's
// ending, not a time-out. Both threads use the same Caller at once.
TEST_P(CallerKill, KillFromAnotherThreadEndsAWaitingCall)
{
    Caller caller(optionsFor(writeScript(GetParam().script)));
    const pid_t pid = caller.pid();
    std::thread watchdog([&caller] {
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(caller.kill(), ExitResult::signaled(SIGKILL));
    });
    const auto started = std::chrono::steady_clock::now();
    // More than the pipe holds, so in the second script the call is still
    // sending when the kill comes.
    const CallResult result = caller.call(std::string(1 << 20, 'x'), 20s);
    // Taken before the join, so that it measures the call alone.
    const auto waited = std::chrono::steady_clock::now() - started;
    // The thread refers to `caller`, so it must be done before that goes out of scope; destroying
    // a thread not yet joined would also end the process.
    watchdog.join();
    EXPECT_EQ(result, CallResult::workerEnded(ExitResult::signaled(SIGKILL)));
    EXPECT_LT(waited, 10s);
    EXPECT_TRUE(reapedAndGone(pid));
}

INSTANTIATE_TEST_SUITE_P(Caller, CallerKill,
    ::testing::Values(ScriptCase{"busy", "receiveMessage() while true do end"},
        ScriptCase{"notReading", "while true do sleep(1000) end"}),
    byName);

class CallerFinish : public ::testing::TestWithParam<EndingCase> {};

// The worker gets 200 ms to end once its input is closed. A script that stops in that time keeps
// its own status, even a failure; one that never reads does not notice the closing and is killed.
TEST_P(CallerFinish, FinishClosesTheInputAndKillsWhatDoesNotEnd)
{
    const EndingCase& c = GetParam();
    Caller caller(optionsFor(writeScript(c.script)));
    const pid_t pid = caller.pid();
    EXPECT_EQ(caller.finish(200ms), c.ending);
    EXPECT_TRUE(reapedAndGone(pid));
    EXPECT_EQ(caller.call("late"), CallResult::workerEnded(c.ending));
}

INSTANTIATE_TEST_SUITE_P(Caller, CallerFinish,
    ::testing::Values(EndingCase{"endsByItself", "while receiveMessage() do end", exitWith(ExitStatus::Finished)},
        EndingCase{"failsAtTheEnd", "while receiveMessage() do end error('closed')", exitWith(ExitStatus::RunFailed)},
        EndingCase{"neverEnds", "while true do sleep(1000) end", ExitResult::signaled(SIGKILL)}),
    byName);

// A message the worker sent before a call sent anything answers no request
// of it: the call fails, and the worker is killed, since every later reply
// would be one off.
struct StrayCase {
    const char* name;
    // Lua after findPipeEnds and sendTwoAtOnce; `ready` is a path it makes
    // once its stray message is out.
    std::string (*script)(const std::string& ready);
    // One result is expected per call, in order, and the last call is the one that meets the stray
    // message.
    std::vector<std::string> calls;
    std::vector<CallResult> results;
};

void PrintTo(const StrayCase& c, std::ostream* out)
{
    *out << c.name;
}

class CallerStray : public ::testing::TestWithParam<StrayCase> {};

TEST_P(CallerStray, FailsTheNextCallAndEndsTheWorker)
{
    const StrayCase& c = GetParam();
    const MarkerPath ready(std::string("stray-") + c.name);
    // The helpers come first in the same chunk, so that the case's Lua can use what they define.
    Caller caller(optionsFor(writeScript(std::string(findPipeEnds) + sendTwoAtOnce + c.script(ready.path()))));
    const pid_t pid = caller.pid();
    std::vector<CallResult> results;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
        // The stray message is in the pipe before the last call, which
        // must not take it.
        const auto until = std::chrono::steady_clock::now() + 10s;
        // Waits only before the last call, since the script makes its marker after the earlier
        // ones: in aSecondReply, before the third. After 10 s it goes on regardless, so a marker
        // that never comes cannot hang the test.
        while (i + 1 == c.calls.size() && !std::filesystem::exists(ready.path())
            && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        results.push_back(caller.call(c.calls[i], 10s));
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(parent::describe(results.back()), "the script sent a message no request asked for");
    EXPECT_TRUE(reapedAndGone(pid));
    // The script would have gone on answering, so the SIGKILL here shows that the caller ended it.
    EXPECT_EQ(caller.call("later"), CallResult::workerEnded(ExitResult::signaled(SIGKILL)));
}

// In aSecondReply the second request gets 're:twice' and an extra 'again'. If the third call took
// 'again' for its reply, "next" would be answered by a message sent before it.
INSTANTIATE_TEST_SUITE_P(Caller, CallerStray,
    ::testing::Values(
        StrayCase{"beforeTheFirstRequest",
            [](const std::string& ready) {
                return "sendMessage('hello, nobody asked') io.open('" + ready + "', 'w'):close()\n"
                    + "while true do local m = receiveMessage() if not m then break end sendMessage('re:' .. m) end";
            },
            {"x"}, {CallResult::strayMessage()}},
        StrayCase{"aSecondReply",
            [](const std::string& ready) {
                return "sendMessage('re:' .. receiveMessage())\n"
                       "receiveMessage() sendTwo('re:twice', 'again') io.open('"
                    + ready + "', 'w'):close()\n"
                    + "while true do local m = receiveMessage() if not m then break end sendMessage('re:' .. m) end";
            },
            {"first", "twice", "next"},
            {CallResult::replied("re:first"), CallResult::replied("re:twice"), CallResult::strayMessage()}}),
    byName);

TEST(Caller, ACallAfterTheWorkerClosedItsOutputGetsItsOwnEnding)
{
    // It answers, closes its output, and ends a while later.
    Caller caller(optionsFor(writeScript(std::string(findPipeEnds) + R"(
sendMessage(receiveMessage())
ffi.cdef('int close(int);')
ffi.C.close(writeEnd)
sleep(100)
os.exit(5)
)")));
    EXPECT_EQ(caller.call("a", 10s), CallResult::replied("a"));
    // Long enough for the output's end to arrive before the next call.
    std::this_thread::sleep_for(50ms);
    // Made about 50 ms into the script's 100 ms sleep, when the output is closed but the worker
    // still runs. The call must wait for the real exit, 5, and not kill the worker because its
    // output has ended.
    EXPECT_EQ(caller.call("b", 10s), CallResult::workerEnded(ExitResult::exited(5)));
}

// These texts are matched whole, so a change of wording in describe must be made here too. Status
// 3 is described in two ways because a script that calls os.exit(3) looks the same from outside as
// one that failed.
TEST(Caller, ResultsDescribeThemselves)
{
    const struct {
        CallResult result;
        const char* description;
    } cases[] = {
        {CallResult::replied("x"), "replied"},
        {CallResult::workerEnded(exitWith(ExitStatus::RunFailed)),
            "the worker ended first: the script failed while running, or called os.exit(3) (status 3)"},
        {CallResult::timedOut(), "timed out; the worker was killed"},
        {CallResult::notStarted("cannot start /x: No such file or directory"),
            "no worker could be started: cannot start /x: No such file or directory"},
        {CallResult::cancelled(), "the pool shut down first"},
        {CallResult::strayMessage(), "the script sent a message no request asked for"},
        {CallResult::poolFailed("poll: Cannot allocate memory"), "the pool failed: poll: Cannot allocate memory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parent::describe(c.result), c.description);
    }
}

} // namespace
} // namespace worker::testing
