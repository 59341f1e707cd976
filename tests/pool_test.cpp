// The pool through real workers: replies matched to requests under load,
// workers that crash, hang, fail at start-up or are recycled, shutdown with
// work in flight, and never a zombie or a stray process after any of it.

#include "call_result_printer.h"
#include "marker_path.h"
#include "pool_results.h"
#include "posix/io.h"
#include "process_checks.h"
#include "processes.h"
#include "support.h"

#include <worker/caller.h>
#include <worker/pool.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace worker::testing {
namespace {

using parent::CallResult;
using parent::Pool;
using parent::PoolOptions;
using parent::Queued;
using Clock = std::chrono::steady_clock;

// Answers "re:" and the request, except for a few commands: "pid" answers
// the worker's process id ("slow pid" 300 ms later), "rss" its resident memory in KiB, "grow" keeps
// 64 MiB more, "sleep N" answers after N ms, "crash" raises an error and
// "hang" never answers; "read on, crash" and "read on, hang" read the next
// request first.
const char* const commands = R"(
ffi.cdef('int getpid(void);')
local pid = tostring(ffi.C.getpid())
local kept = {}
while true do
  local m = receiveMessage()
  if not m then break end
  if m == 'pid' then sendMessage(pid)
  elseif m == 'slow pid' then sleep(300) sendMessage(pid)
  elseif m == 'rss' then sendMessage(io.open('/proc/self/status'):read('*a'):match('VmRSS:%s*(%d+) kB'))
  elseif m == 'grow' then kept[#kept + 1] = string.rep(m, 16 * 1024 * 1024) sendMessage('grown')
  elseif m:match('^sleep ') then sleep(tonumber(m:sub(7))) sendMessage(m)
  elseif m == 'crash' then error('asked to')
  elseif m == 'hang' then while true do end
  elseif m == 'read on, crash' then receiveMessage() error('asked to')
  elseif m == 'read on, hang' then receiveMessage() while true do end
  else sendMessage('re:' .. m) end
end
)";

PoolOptions poolOf(std::size_t workers, const std::string& script)
{
    PoolOptions options;
    options.worker = optionsFor(script);
    options.workers = workers;
    options.pipeline = pipelineUnderTest();
    return options;
}

const std::string& commandScript()
{
    static const std::string path = writeScript(commands);
    return path;
}

pid_t pidFrom(const CallResult& result)
{
    return result.ok() ? static_cast<pid_t>(std::stol(result.reply)) : -1;
}

TEST(Pool, RepliesMatchTheirRequestsUnderLoad)
{
    std::set<pid_t> pids;
    {
        Pool pool(poolOf(4, commandScript()));
        // Four threads submit at once, sizes up to twice a pipe's capacity.
        constexpr int perThread = 500;
        std::vector<std::vector<std::string>> requests(4);
        std::vector<std::vector<std::future<CallResult>>> futures(4);
        std::vector<std::thread> submitters;
        for (std::size_t t = 0; t < 4; ++t) {
            submitters.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    std::string request = std::to_string(t) + "/" + std::to_string(i) + ":";
                    request.resize(request.size() + static_cast<std::size_t>(i * 263 % 131072), 'a' + i % 26);
                    requests[t].push_back(request);
                    futures[t].push_back(pool.submit(std::move(request)));
                }
            });
        }
        for (auto& submitter : submitters) {
            submitter.join();
        }
        for (std::size_t t = 0; t < 4; ++t) {
            for (std::size_t i = 0; i < requests[t].size(); ++i) {
                ASSERT_EQ(resultOf(futures[t][i]), CallResult::replied("re:" + requests[t][i])) << t << "/" << i;
            }
        }

        // The callback way. The requests take long enough that each worker
        // takes one.
        std::mutex lock;
        std::condition_variable allDone;
        std::vector<CallResult> viaCallback(4, CallResult::cancelled());
        std::size_t done = 0;
        for (std::size_t i = 0; i < viaCallback.size(); ++i) {
            pool.submit("slow pid", [&, i](CallResult result) {
                const std::lock_guard guard(lock);
                viaCallback[i] = std::move(result);
                ++done;
                allDone.notify_one();
            });
        }
        std::unique_lock guard(lock);
        ASSERT_TRUE(allDone.wait_for(guard, 20s, [&] { return done == viaCallback.size(); }));
        for (const CallResult& result : viaCallback) {
            ASSERT_TRUE(result.ok()) << parent::describe(result);
            pids.insert(pidFrom(result));
        }
        guard.unlock();

        const auto figures = pool.figures();
        EXPECT_EQ(figures.replied, 4 * perThread + viaCallback.size());
        EXPECT_EQ(figures.workerEnded + figures.timedOut + figures.notStarted + figures.cancelled, 0u);
        EXPECT_EQ(figures.restarts, 0u);
        EXPECT_EQ(figures.queued, 0u);
        EXPECT_EQ(figures.running, 0u);
        EXPECT_GT(figures.latencyMedian.count(), 0);
        EXPECT_LE(figures.latencyMedian, figures.latency90);
        EXPECT_LE(figures.latency90, figures.latency99);
        EXPECT_LE(figures.latency99, figures.latencyMax);
    }
    EXPECT_EQ(pids.size(), 4u) << "every worker takes requests";
    for (pid_t pid : pids) {
        EXPECT_TRUE(reapedAndGone(pid));
    }
    EXPECT_TRUE(noChildren());
}

// Waits, bounded, until the figures say so.
void awaitFigures(const Pool& pool, const std::function<bool(const parent::PoolFigures&)>& done)
{
    const auto until = Clock::now() + 10s;
    while (!done(pool.figures()) && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(done(pool.figures()));
}

// Submits the requests all at once; their results, in order.
std::vector<CallResult> resultsOf(Pool& pool, const std::vector<std::string>& requests)
{
    std::vector<std::future<CallResult>> futures;
    for (const std::string& request : requests) {
        futures.push_back(pool.submit(request));
    }
    std::vector<CallResult> results;
    for (auto& future : futures) {
        results.push_back(resultOf(future));
    }
    return results;
}

// Waits, bounded, until the pool has reaped its worker `pid`: the test must
// not reap it itself.
void awaitReaped(pid_t pid)
{
    const auto until = Clock::now() + 10s;
    while (std::filesystem::exists("/proc/" + std::to_string(pid)) && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(reapedAndGone(pid));
}

// Results of a batch submitted at once, by their index, each counted once.
class BatchResults {
public:
    explicit BatchResults(std::size_t count)
        : results_(count, CallResult::notStarted("no result"))
        , seen_(count, 0)
    {
    }

    std::function<void(std::size_t, CallResult)> done()
    {
        return [this](std::size_t i, CallResult result) {
            const std::lock_guard guard(lock_);
            results_.at(i) = std::move(result);
            ++seen_.at(i);
            ++arrived_;
            allIn_.notify_all();
        };
    }

    // Every result once it has come (bounded), and how many times each came.
    std::pair<std::vector<CallResult>, std::vector<int>> awaited()
    {
        std::unique_lock guard(lock_);
        EXPECT_TRUE(allIn_.wait_for(guard, 30s, [this] { return arrived_ >= results_.size(); }));
        return {results_, seen_};
    }

private:
    std::mutex lock_;
    std::condition_variable allIn_;
    std::vector<CallResult> results_;
    std::vector<int> seen_;
    std::size_t arrived_ = 0;
};

TEST(Pool, ABatchSubmittedAtOnceGetsOneResultForEachRequest)
{
    constexpr std::size_t count = 2000;
    Pool pool(poolOf(3, commandScript()));
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < count; ++i) {
        requests.push_back(std::to_string(i));
    }
    BatchResults answered(count);
    pool.submit(requests, answered.done());
    const auto [results, seen] = answered.awaited();
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(results[i], CallResult::replied("re:" + requests[i])) << i;
        ASSERT_EQ(seen[i], 1) << i;
    }
    EXPECT_EQ(pool.figures().replied, count);

    pool.shutdown(Queued::Finish, 1s);
    BatchResults late(2);
    pool.submit({"a", "b"}, late.done());
    EXPECT_EQ(late.awaited().first, std::vector<CallResult>(2, CallResult::cancelled()));
}

TEST(Pool, AResultNamesTheWorkerThatHadIt)
{
    Pool pool(poolOf(2, commandScript()));
    for (int i = 0; i < 8; ++i) {
        const CallResult answer = ask(pool, "pid");
        EXPECT_EQ(answer.workerPid, pidFrom(answer));
        EXPECT_EQ(answer.host, 0U);
    }
    const CallResult crashed = ask(pool, "crash");
    EXPECT_EQ(crashed.kind, CallResult::Kind::WorkerEnded);
    EXPECT_GT(crashed.workerPid, 0);
    // Which worker had it is no part of the outcome.
    EXPECT_EQ(crashed, CallResult::workerEnded(exitWith(ExitStatus::RunFailed)));
    pool.shutdown(Queued::Finish, 1s);
    EXPECT_EQ(pool.submit("late").get().workerPid, 0);
}

TEST(Pool, ACrashFailsItsRequestWithTheEndingAndTheNextIsServed)
{
    {
        Pool pool(poolOf(1, commandScript()));
        const pid_t first = pidFrom(ask(pool, "pid"));
        EXPECT_EQ(ask(pool, "crash"), CallResult::workerEnded(exitWith(ExitStatus::RunFailed)));
        EXPECT_TRUE(reapedAndGone(first));
        EXPECT_EQ(ask(pool, "next"), CallResult::replied("re:next"));
        const pid_t second = pidFrom(ask(pool, "pid"));
        EXPECT_NE(second, first);

        // Killed from outside while idle: the pool sees it then and starts a
        // replacement, so the next request does not fail.
        ::kill(second, SIGKILL);
        awaitFigures(pool, [](const parent::PoolFigures& figures) { return figures.restarts == 2; });
        EXPECT_TRUE(reapedAndGone(second));
        EXPECT_EQ(ask(pool, "after"), CallResult::replied("re:after"));

        const auto figures = pool.figures();
        EXPECT_EQ(figures.workerEnded, 1u);
        EXPECT_EQ(figures.restarts, 2u);
        EXPECT_EQ(figures.startFailures, 0u);
        EXPECT_EQ(figures.replied, 4u);
    }
    EXPECT_TRUE(noChildren());
}

// Answers "re:" and the request; to "twice ..." it sends a second message
// at once, to "sleep N" it answers N ms later, and after "exit" it ends.
// Once `go` exists, the first worker to make `greeter` greets before any
// request.
std::string strayingScript(const MarkerPath& go, const MarkerPath& greeter)
{
    return writeScript(std::string(findPipeEnds) + sendTwoAtOnce + R"(
ffi.cdef('int open(const char*, int, int); int close(int);')
local O_WRONLY, O_CREAT, O_EXCL = 1, 0x40, 0x80
if io.open(')"
        + go.path() + R"(') then
  local first = ffi.C.open(')"
        + greeter.path() + R"(', bit.bor(O_WRONLY, O_CREAT, O_EXCL), 420)
  if first >= 0 then
    ffi.C.close(first)
    sendMessage('hello, nobody asked')
  end
end
while true do
  local m = receiveMessage()
  if not m then break end
  if m:match('^twice') then
    sendTwo('re:' .. m, 'stray after ' .. m)
  else
    sleep(tonumber(m:match('^sleep (%d+)')) or 0)
    sendMessage('re:' .. m)
    if m == 'exit' then os.exit(0) end
  end
end
)");
}

TEST(Pool, AMessageNoRequestAskedForAnswersNoRequestAndEndsItsWorker)
{
    const MarkerPath go("go");
    const MarkerPath greeter("greeter");
    // One request at a time: a second reply is then seen before the next
    // request is sent.
    auto options = poolOf(4, strayingScript(go, greeter));
    options.pipeline = 1;
    Pool pool(options);
    // All four workers are up (each took one of these) before one of them
    // is replaced by the greeter.
    std::vector<std::future<CallResult>> warming;
    for (int i = 0; i < 4; ++i) {
        warming.push_back(pool.submit("sleep 300"));
    }
    for (auto& future : warming) {
        ASSERT_EQ(resultOf(future), CallResult::replied("re:sleep 300"));
    }
    go.make();
    ASSERT_EQ(ask(pool, "exit"), CallResult::replied("re:exit"));
    // The greeting came while no request was outstanding.
    awaitFigures(pool, [](const parent::PoolFigures& figures) { return figures.strayMessages == 1; });

    // Four threads, 10000 requests, 15 of them answered twice.
    constexpr std::size_t perThread = 2500;
    constexpr std::size_t doubled = 15;
    std::vector<std::vector<std::string>> requests(4);
    std::vector<std::vector<std::future<CallResult>>> futures(4);
    std::vector<std::thread> submitters;
    for (std::size_t t = 0; t < 4; ++t) {
        submitters.emplace_back([&, t] {
            for (std::size_t i = 0; i < perThread; ++i) {
                const std::size_t n = t * perThread + i;
                const bool twice = n % 666 == 7 && n / 666 < doubled;
                std::string request = (twice ? "twice " : "") + std::to_string(n);
                requests[t].push_back(request);
                futures[t].push_back(pool.submit(std::move(request)));
            }
        });
    }
    for (auto& submitter : submitters) {
        submitter.join();
    }
    std::size_t answeredTwice = 0;
    for (std::size_t t = 0; t < 4; ++t) {
        for (std::size_t i = 0; i < perThread; ++i) {
            ASSERT_EQ(resultOf(futures[t][i]), CallResult::replied("re:" + requests[t][i])) << requests[t][i];
            answeredTwice += requests[t][i].starts_with("twice") ? 1 : 0;
        }
    }
    ASSERT_EQ(answeredTwice, doubled);
    // The last second message may come after the last result.
    awaitFigures(pool, [](const parent::PoolFigures& figures) { return figures.strayMessages == 1 + doubled; });
    // One that came with the last reply is seen with no request after it.
    EXPECT_EQ(ask(pool, "twice, the last"), CallResult::replied("re:twice, the last"));
    awaitFigures(pool, [](const parent::PoolFigures& figures) { return figures.strayMessages == 2 + doubled; });
    const auto figures = pool.figures();
    EXPECT_EQ(figures.replied, 4 + 1 + 4 * perThread + 1);
    EXPECT_EQ(figures.workerEnded + figures.timedOut + figures.notStarted + figures.cancelled + figures.poolFailed, 0u);
    // The worker that ended and each one that answered twice are replaced;
    // the greeter had not answered, so it failed to start.
    EXPECT_EQ(figures.restarts, 1 + doubled + 1);
    EXPECT_EQ(figures.startFailures, 1u);
    EXPECT_EQ(figures.lastStartFailure, "the script sent a message no request asked for");
}

TEST(Pool, RequestsAWorkerNeverReadGoToTheNextWorker)
{
    // Each worker answers one request and ends, with requests queued
    // behind it on its slot.
    {
        Pool pool(poolOf(1, writeScript("sendMessage('re:' .. receiveMessage()) os.exit(7)")));
        std::vector<std::string> requests;
        std::vector<CallResult> expected;
        for (int i = 0; i < 100; ++i) {
            requests.push_back(std::to_string(i));
            expected.push_back(CallResult::replied("re:" + requests.back()));
        }
        EXPECT_EQ(resultsOf(pool, requests), expected);
        const auto figures = pool.figures();
        EXPECT_EQ(figures.replied, 100u);
        EXPECT_EQ(figures.workerEnded, 0u);
        EXPECT_EQ(figures.startFailures, 0u);
        EXPECT_GE(figures.restarts, 99u);
    }
    EXPECT_TRUE(noChildren());
}

// Under any confinement layer the pool's choice is one request at a time,
// so a surplus message is seen before the next request is written.
TEST(Pool, AConfinedWorkersSurplusMessageAnswersNoRequest)
{
    auto options = poolOf(1, writeScript(std::string(findPipeEnds) + sendTwoAtOnce + R"(
while true do
  local m = receiveMessage()
  if not m then break end
  if m == 'twice' then sendTwo('re:twice', 'surplus') else sleep(m == 'wait' and 100 or 0) sendMessage('re:' .. m) end
end
)"));
    options.pipeline = 0;
    options.worker.controls.confinement.newSession = true;
    Pool pool(options);
    // The others are queued together while the worker waits.
    EXPECT_EQ(resultsOf(pool, {"wait", "twice", "a", "b"}),
        (std::vector<CallResult>{CallResult::replied("re:wait"), CallResult::replied("re:twice"),
            CallResult::replied("re:a"), CallResult::replied("re:b")}));
    EXPECT_EQ(pool.figures().strayMessages, 1U);
}

TEST(Pool, ACrashOnARequestIsNoStartUpFailure)
{
    {
        Pool pool(poolOf(4, commandScript()));
        // 40 requests that crash their worker among 200 ordinary ones, in
        // two runs of 20, so that fresh workers take many of them.
        std::vector<std::string> requests;
        std::vector<CallResult> expected;
        for (int i = 0; i < 240; ++i) {
            requests.push_back(i / 20 % 6 == 0 ? "crash" : std::to_string(i));
            expected.push_back(requests.back() == "crash" ? CallResult::workerEnded(exitWith(ExitStatus::RunFailed))
                                                          : CallResult::replied("re:" + requests.back()));
        }
        EXPECT_EQ(resultsOf(pool, requests), expected);
        const auto figures = pool.figures();
        EXPECT_EQ(figures.replied, 200u);
        EXPECT_EQ(figures.workerEnded, 40u);
        EXPECT_EQ(figures.restarts, 40u);
        EXPECT_EQ(figures.startFailures, 0u);
        EXPECT_EQ(figures.startFailuresInARow, 0u);
    }
    EXPECT_TRUE(noChildren());
}

TEST(Pool, ARecycledWorkersCleanUpDelaysNoReply)
{
    const MarkerPath cleanUpEnds("clean-up-ends");
    // Its clean-up lasts until the test lets it end.
    const std::string slowToEnd = writeScript(R"(
ffi.cdef('int getpid(void);')
while receiveMessage() do sendMessage(tostring(ffi.C.getpid())) end
while not io.open(')"
        + cleanUpEnds.path() + R"(') do sleep(10) end
)");
    {
        auto options = poolOf(1, slowToEnd);
        options.requestsPerWorker = 1;
        options.grace = 30s;
        Pool pool(options);
        auto first = pool.submit("pid");
        ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the reply waited for the clean-up";
        const pid_t retired = pidFrom(first.get());
        auto second = pool.submit("pid");
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
        const pid_t next = pidFrom(second.get());
        EXPECT_NE(next, retired);
        EXPECT_TRUE(isRunning(retired)) << "still cleaning up";
        cleanUpEnds.make();
        awaitReaped(retired);
        EXPECT_EQ(pool.figures().recycled, 2u);
    }
    EXPECT_TRUE(noChildren());

    // A clean-up longer than the grace period is cut short.
    cleanUpEnds.remove();
    auto options = poolOf(1, slowToEnd);
    options.requestsPerWorker = 1;
    options.grace = 200ms;
    Pool pool(options);
    const pid_t retired = pidFrom(ask(pool, "pid"));
    awaitReaped(retired);
    EXPECT_EQ(pool.figures().recycled, 1u);
}

TEST(PoolAndCaller, ServeInAProcessThatIgnoresSigchld)
{
    // A child of the test with SIGCHLD ignored, as many daemons start their
    // children: the kernel reaps the workers itself. It says what each
    // result was, or what went wrong.
    const std::string said = inChildProcess([](int out) {
        std::signal(SIGCHLD, SIG_IGN);
        std::string lines;
        const auto note = [&lines](const CallResult& result) {
            const std::string what = parent::describe(result);
            lines += (result.ok() ? result.reply : what.substr(0, what.find(':'))) + "\n";
        };
        try {
            Pool pool(poolOf(2, commandScript()));
            std::vector<std::future<CallResult>> futures;
            for (const char* request : {"a", "crash", "b", "c"}) {
                futures.push_back(pool.submit(request));
            }
            for (auto& future : futures) {
                if (future.wait_for(10s) == std::future_status::ready) {
                    note(future.get());
                } else {
                    lines += "no result in 10 s\n";
                }
            }
            pool.shutdown(Queued::Finish, 5s);
            lines += "pool shut down\n";
            parent::Caller caller(optionsFor(commandScript()));
            for (const char* request : {"d", "crash", "e"}) {
                note(caller.call(request, 10s));
            }
        } catch (const std::exception& error) {
            lines += std::string("threw: ") + error.what() + "\n";
        }
        parent::writeAll(out, lines, parent::Deadline(10s), "the test");
    });
    EXPECT_EQ(said,
        "re:a\nthe worker ended first\nre:b\nre:c\npool shut down\n"
        "re:d\nthe worker ended first\nthe worker ended first\n");
}

TEST(Pool, AHangPastTheDeadlineIsKilledAndReplaced)
{
    {
        auto options = poolOf(2, commandScript());
        options.deadline = 200ms;
        Pool pool(options);
        const auto started = Clock::now();
        auto hung = pool.submit("hang");
        auto slow = pool.submit("sleep 1000");
        auto quick = pool.submit("quick");
        EXPECT_EQ(resultOf(hung), CallResult::timedOut());
        EXPECT_EQ(resultOf(slow), CallResult::timedOut());
        EXPECT_EQ(resultOf(quick), CallResult::replied("re:quick"));
        EXPECT_LT(Clock::now() - started, 5s);
        EXPECT_EQ(ask(pool, "sleep 10"), CallResult::replied("sleep 10"));

        const auto figures = pool.figures();
        EXPECT_EQ(figures.timedOut, 2u);
        EXPECT_EQ(figures.restarts, 2u);
        EXPECT_EQ(figures.replied, 2u);
    }
    EXPECT_TRUE(noChildren());
}

// The command script, but one that ends with status 2, as a script that
// fails to load does, until `loads` exists.
std::string loadingOnce(const MarkerPath& loads)
{
    return writeScript("if not io.open('" + loads.path() + "') then os.exit(2) end\n" + commands);
}

const std::string loadFailure = "the script failed to load, or called os.exit(2) (status 2)";

TEST(Pool, StartsThatFailBackOffWhileEveryRequestFailsAtOnceWithTheCause)
{
    const MarkerPath loads("loads");
    {
        auto options = poolOf(1, loadingOnce(loads));
        options.restartDelay = 20ms;
        options.maxRestartDelay = 80ms;
        Pool pool(options);
        const auto started = Clock::now();
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(ask(pool, "anyone?"), CallResult::notStarted(loadFailure)) << i;
        }
        awaitFigures(pool, [](const parent::PoolFigures& figures) { return figures.startFailures >= 6; });
        // Starts 2 to 6 waited 20, 40, 80, 80 and 80 ms.
        EXPECT_GE(Clock::now() - started, 300ms);
        auto figures = pool.figures();
        EXPECT_EQ(figures.startFailuresInARow, figures.startFailures);
        EXPECT_EQ(figures.lastStartFailure, loadFailure);
        EXPECT_EQ(figures.notStarted, 20u);
        EXPECT_EQ(figures.workerEnded + figures.restarts, 0u);

        // The first start that succeeds ends the run: service resumes.
        loads.make();
        const auto until = Clock::now() + 10s;
        CallResult answer = ask(pool, "x");
        while (!answer.ok() && Clock::now() < until) {
            EXPECT_EQ(answer, CallResult::notStarted(loadFailure));
            answer = ask(pool, "x");
        }
        EXPECT_EQ(answer, CallResult::replied("re:x"));
        figures = pool.figures();
        EXPECT_EQ(figures.startFailuresInARow, 0u);
        EXPECT_EQ(figures.workerEnded + figures.restarts, 0u);
    }
    EXPECT_TRUE(noChildren());
}

TEST(Pool, WhileNoWorkerCanStartQueuedRequestsFailWithoutWaitingForTheNextStart)
{
    const MarkerPath loads("never");
    auto options = poolOf(2, loadingOnce(loads));
    options.restartDelay = 30s;
    options.maxRestartDelay = 30s;
    Pool pool(options);
    // Seen before any request: a worker ended without a word. The other
    // slot's start, if it had not started yet, waits out the pause too.
    awaitFigures(pool, [](const parent::PoolFigures& figures) { return figures.startFailures >= 1; });
    EXPECT_EQ(pool.figures().lastStartFailure, loadFailure);
    std::vector<std::future<CallResult>> futures;
    for (int i = 0; i < 20; ++i) {
        futures.push_back(pool.submit("anyone?"));
    }
    // Well within the 30 s the next start waits.
    for (auto& future : futures) {
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(future.get(), CallResult::notStarted(loadFailure));
    }
    const auto figures = pool.figures();
    EXPECT_LE(figures.startFailures, 2u) << "no start after the pause";
    EXPECT_EQ(figures.notStarted, 20u);
    EXPECT_EQ(figures.queued, 0u);
}

TEST(Pool, AnIdleWorkerThatClosesItsOutputIsReportedWithItsOwnEnding)
{
    // Its output ends a while before the process does.
    auto options = poolOf(1, writeScript(std::string(findPipeEnds) + R"(
ffi.cdef('int close(int);')
ffi.C.close(writeEnd)
sleep(100)
os.exit(5)
)"));
    options.restartDelay = 30s;
    Pool pool(options);
    awaitFigures(pool, [](const parent::PoolFigures& figures) { return figures.startFailures == 1; });
    EXPECT_EQ(pool.figures().lastStartFailure, "the worker exited with status 5");
}

TEST(Pool, AWorkerThatCannotStartFailsRequestsWithTheCause)
{
    auto missing = poolOf(1, commandScript());
    missing.worker.workerBinary = ::testing::TempDir() + "no-such-worker";
    try {
        Pool pool(missing);
        ADD_FAILURE() << "the pool started";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.what(), "cannot start " + missing.worker.workerBinary + ": No such file or directory");
    }

    // The program goes away while the pool runs.
    const std::string copy = ::testing::TempDir() + "worker-copy-" + std::to_string(::getpid());
    std::filesystem::copy_file(WORKER_BINARY, copy, std::filesystem::copy_options::overwrite_existing);
    {
        auto options = poolOf(1, commandScript());
        options.worker.workerBinary = copy;
        options.restartDelay = 1ms;
        Pool pool(options);
        EXPECT_EQ(ask(pool, "x"), CallResult::replied("re:x"));
        std::filesystem::remove(copy);
        EXPECT_EQ(ask(pool, "crash"), CallResult::workerEnded(exitWith(ExitStatus::RunFailed)));
        const std::string cause = "cannot start " + copy + ": No such file or directory";
        EXPECT_EQ(ask(pool, "y"), CallResult::notStarted(cause));
        const auto figures = pool.figures();
        EXPECT_EQ(figures.notStarted, 1u);
        EXPECT_EQ(figures.lastStartFailure, cause);
    }
    EXPECT_TRUE(noChildren());
}

TEST(Pool, WorkersAreRecycledAfterSoManyRequestsOrPastAMemoryLimit)
{
    std::vector<pid_t> seen;
    {
        auto options = poolOf(1, commandScript());
        options.requestsPerWorker = 3;
        Pool pool(options);
        for (int i = 0; i < 7; ++i) {
            seen.push_back(pidFrom(ask(pool, "pid")));
        }
        EXPECT_EQ(seen[0], seen[2]);
        EXPECT_NE(seen[2], seen[3]);
        EXPECT_EQ(seen[3], seen[5]);
        EXPECT_NE(seen[5], seen[6]);
        // A recycled worker ends off the replies' path.
        awaitReaped(seen[0]);
        awaitReaped(seen[3]);
        EXPECT_EQ(pool.figures().recycled, 2u);
        EXPECT_EQ(pool.figures().restarts, 0u);
    }
    {
        // The limit sits 32 MiB above what a fresh worker holds; a worker
        // that grows by 64 MiB is replaced after that reply.
        Pool probe(poolOf(1, commandScript()));
        const auto freshKiB = std::stoul(ask(probe, "rss").reply);
        auto options = poolOf(1, commandScript());
        options.memoryLimitKiB = freshKiB + 32 * 1024;
        Pool pool(options);
        const pid_t before = pidFrom(ask(pool, "pid"));
        EXPECT_EQ(ask(pool, "pid"), CallResult::replied(std::to_string(before))) << "still under the limit";
        EXPECT_EQ(ask(pool, "grow"), CallResult::replied("grown"));
        const pid_t after = pidFrom(ask(pool, "pid"));
        EXPECT_NE(after, before);
        awaitReaped(before);
        EXPECT_EQ(pool.figures().recycled, 1u);
    }
    EXPECT_TRUE(noChildren());
}

// Waits, bounded, until the pool runs `count` requests.
void awaitRunning(const Pool& pool, std::size_t count)
{
    awaitFigures(pool, [count](const parent::PoolFigures& figures) { return figures.running == count; });
}

// Never ends by itself once its input is closed: only the kill after the
// grace period ends it.
const char* const stubborn
    = "while true do local m = receiveMessage() if m then sleep(300) sendMessage(m) else sleep(10) end end";

struct ShutdownCase {
    const char* name;
    bool stubborn;
    const char* request; // each of four, on two workers
    Queued queued;
    std::chrono::milliseconds grace;
    std::vector<CallResult> expected;
};

void PrintTo(const ShutdownCase& c, std::ostream* out)
{
    *out << c.name;
}

class PoolShutdown : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(PoolShutdown, FinishesOrCancelsWhatIsQueuedAndEndsEveryWorker)
{
    const ShutdownCase& c = GetParam();
    auto options = poolOf(2, c.stubborn ? writeScript(stubborn) : commandScript());
    options.deadline = 10s;
    Pool pool(options);
    // One for each worker, then two that wait: a worker's requests are
    // written as it takes them, so later ones wait for a worker.
    std::vector<std::future<CallResult>> futures;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        futures.push_back(pool.submit(c.request));
        if (i == 1) {
            awaitRunning(pool, 2);
        }
    }
    EXPECT_EQ(pool.figures().queued, 2u);
    const auto started = Clock::now();
    pool.shutdown(c.queued, c.grace);
    EXPECT_LT(Clock::now() - started, 5s);
    for (std::size_t i = 0; i < futures.size(); ++i) {
        EXPECT_EQ(resultOf(futures[i]), c.expected[i]) << "request " << i;
    }
    EXPECT_EQ(ask(pool, "late"), CallResult::cancelled());
    EXPECT_TRUE(noChildren());
    pool.shutdown(Queued::Finish, 1s); // a second time does nothing
}

const CallResult slept = CallResult::replied("sleep 300");
const CallResult cancelled = CallResult::cancelled();

INSTANTIATE_TEST_SUITE_P(Pool, PoolShutdown,
    ::testing::Values(ShutdownCase{"finish", false, "sleep 300", Queued::Finish, 2s, {slept, slept, slept, slept}},
        ShutdownCase{"cancel", false, "sleep 300", Queued::Cancel, 2s, {slept, slept, cancelled, cancelled}},
        ShutdownCase{"gracePasses", false, "hang", Queued::Cancel, 100ms, {cancelled, cancelled, cancelled, cancelled}},
        ShutdownCase{"inputClosedNoEnd", true, "sleep 300", Queued::Finish, 100ms, {slept, slept, slept, slept}},
        // A grace period of forever is no moment in the past.
        ShutdownCase{"cancelWithEndlessGrace", false, "sleep 300", Queued::Cancel, parent::forever,
            {slept, slept, cancelled, cancelled}}),
    [](const auto& tested) { return std::string(tested.param.name); });

// A worker with requests written behind the one it answers: what each of
// them comes to when it ends, passes the deadline or is shut down.
struct BehindCase {
    const char* name;
    std::string first;
    bool safeToRetry;
    bool shutdown;
    CallResult expected[3]; // the first, the one it read behind it, the one it did not
    std::size_t unanswered;
};

void PrintTo(const BehindCase& c, std::ostream* out)
{
    *out << c.name;
}

class PoolPipelined : public ::testing::TestWithParam<BehindCase> {};

TEST_P(PoolPipelined, RequestsBehindAnEndingAreFailedOrServedOnce)
{
    const BehindCase& c = GetParam();
    auto options = poolOf(1, commandScript());
    options.pipeline = 4;
    options.safeToRetry = c.safeToRetry;
    options.deadline = 300ms;
    options.grace = 100ms;
    Pool pool(options);
    // The three are queued while the worker answers this, and then written
    // to it together.
    auto busy = pool.submit("sleep 100");
    awaitRunning(pool, 1);
    std::vector<std::future<CallResult>> futures;
    for (const std::string& request : {c.first, std::string("read"), std::string("not read")}) {
        futures.push_back(pool.submit(request));
    }
    EXPECT_EQ(resultOf(busy), CallResult::replied("sleep 100"));
    if (c.shutdown) {
        awaitRunning(pool, 3);
        pool.shutdown(Queued::Cancel, 100ms);
    }
    for (std::size_t i = 0; i < futures.size(); ++i) {
        EXPECT_EQ(resultOf(futures[i]), c.expected[i]) << "request " << i;
    }
    EXPECT_EQ(pool.figures().unanswered, c.unanswered);
    pool.shutdown(Queued::Finish, 1s);
    EXPECT_TRUE(noChildren());
}

const CallResult crashed = CallResult::workerEnded(exitWith(ExitStatus::RunFailed));

INSTANTIATE_TEST_SUITE_P(Pool, PoolPipelined,
    ::testing::Values(
        BehindCase{"NothingReadBehind", "crash", false, false,
            {crashed, CallResult::replied("re:read"), CallResult::replied("re:not read")}, 0},
        BehindCase{"ACrash", "read on, crash", false, false,
            {crashed, CallResult::unanswered(exitWith(ExitStatus::RunFailed)), CallResult::replied("re:not read")},
            1},
        BehindCase{"ACrashSafeToRetry", "read on, crash", true, false,
            {crashed, CallResult::replied("re:read"), CallResult::replied("re:not read")}, 0},
        BehindCase{"TheDeadline", "read on, hang", false, false,
            {CallResult::timedOut(), CallResult::unanswered(std::nullopt), CallResult::replied("re:not read")}, 1},
        BehindCase{"Shutdown", "read on, hang", false, true,
            {CallResult::cancelled(), CallResult::cancelled(), CallResult::cancelled()}, 0}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(Pool, AnExceptionLeavesNoWorkerBehind)
{
    std::future<CallResult> running;
    std::future<CallResult> waiting;
    try {
        auto options = poolOf(1, commandScript());
        options.grace = 100ms;
        Pool pool(options);
        running = pool.submit("hang");
        awaitRunning(pool, 1);
        waiting = pool.submit("never sent");
        throw std::runtime_error("the parent fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(resultOf(running), CallResult::cancelled());
    EXPECT_EQ(resultOf(waiting), CallResult::cancelled());
    EXPECT_TRUE(noChildren());
}

TEST(Pool, WorkersThatDieWithTheirParentOutliveTheThreadThatMadeThePool)
{
    auto options = poolOf(2, commandScript());
    options.worker.controls.dieWithParent = true;
    std::unique_ptr<Pool> pool;
    std::thread([&] { pool = std::make_unique<Pool>(options); }).join();
    // Time for a death signal to arrive, if the ended thread had one sent.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ask(*pool, "x"), CallResult::replied("re:x")) << i;
    }
    EXPECT_EQ(pool->figures().restarts, 0u);
    pool.reset();
    EXPECT_TRUE(noChildren());
}

TEST(Pool, AWorkerReadsItsOwnStandardInputNotTheParents)
{
    // A parent whose standard input holds a secret, as worker-run's holds
    // the requests; its workers read theirs from the start.
    const std::string script = writeScript(R"(
local ffi = require('ffi')
ffi.cdef('long pread(int fd, void *buffer, unsigned long size, long offset);')
local buffer = ffi.new('char[64]')
for request in function() return receiveMessage() end do
  local n = tonumber(ffi.C.pread(0, buffer, 64, 0))
  sendMessage(n .. ' ' .. ffi.string(buffer, math.max(n, 0)) .. ' ' .. tostring(io.read('*a')))
end
)");
    const std::string secret = writeScript("secret");
    const struct {
        const char* name;
        parent::StreamTarget input;
        std::string read;
    } cases[] = {
        {"by default", parent::StreamTarget::inherit(), "0  "},
        {"when asked to share it", parent::StreamTarget::duplicateOf(STDIN_FILENO), "6 secret secret"},
    };
    for (const auto& c : cases) {
        const std::string read = inChildProcess([&](int out) {
            const parent::UniqueFd file(::open(secret.c_str(), O_RDONLY | O_CLOEXEC));
            ::dup2(file.get(), STDIN_FILENO);
            auto options = poolOf(1, script);
            options.worker.controls.standardInput = c.input;
            Pool pool(options);
            const CallResult result = ask(pool, "read");
            const std::string said = result.ok() ? result.reply : describe(result);
            [[maybe_unused]] const ssize_t written = ::write(out, said.data(), said.size());
        });
        EXPECT_EQ(read, c.read) << c.name;
    }
}

TEST(Pool, FiguresGiveLatencyPercentilesOverTheReplies)
{
    Pool pool(poolOf(1, commandScript()));
    // One slow reply among ten: it is the largest latency and the 99th
    // percentile, and no more than half of them can be as slow.
    EXPECT_EQ(ask(pool, "sleep 500"), CallResult::replied("sleep 500"));
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(ask(pool, "quick"), CallResult::replied("re:quick"));
    }
    const auto figures = pool.figures();
    EXPECT_EQ(figures.replied, 10u);
    EXPECT_GE(figures.latencyMax, 500ms);
    EXPECT_EQ(figures.latency99, figures.latencyMax);
    EXPECT_LT(figures.latencyMedian, 500ms);
    EXPECT_LE(figures.latencyMedian, figures.latency90);
    EXPECT_LE(figures.latency90, figures.latency99);
}

} // namespace
} // namespace worker::testing
