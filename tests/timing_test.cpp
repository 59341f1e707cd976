// sleep and os.realClock, through the worker and, for signals, in-process.

#include "support.h"
#include "timing/sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <sys/time.h>

namespace worker::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Sleep, ArgumentsConvertAndSaturate)
{
    // Each message is the text of sleep's arguments; the reply comes after.
    parent::WorkerProcess worker(
        optionsFor(writeScript("while true do local args = receiveMessage() if not args then break end"
                               " load('sleep(' .. args .. ')')() sendMessage('') end")));
    // Generous upper bounds: only the lower ones are exact.
    const struct {
        const char* args;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    } cases[] = {
        {"0", 0ms, 100ms},
        {"", 0ms, 100ms},
        {"nil", 0ms, 100ms},
        {"'abc'", 0ms, 100ms},
        {"0.4", 0ms, 100ms},
        {"0.5", 1ms, 100ms},
        {"-1", 0ms, 100ms},
        {"-2^40", 0ms, 100ms},
        {"0/0", 0ms, 100ms},
        {"'250'", 250ms, 2s},
        {"120.5, 99999", 121ms, 2s},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        worker.send(c.args);
        EXPECT_EQ(worker.receive(), "") << c.args;
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.atLeast) << "sleep(" << c.args << ")";
        EXPECT_LT(took, c.below) << "sleep(" << c.args << ")";
    }
    worker.closeInput();
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

volatile std::sig_atomic_t alarms = 0;

TEST(Sleep, SignalsDoNotCutItShort)
{
    struct sigaction action {};
    action.sa_handler = [](int) { alarms = alarms + 1; };
    action.sa_flags = 0; // no SA_RESTART: nanosleep returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    // Three alarms, 50 ms apart, all inside the sleep.
    itimerval timer{{0, 50000}, {0, 50000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

    const auto start = Clock::now();
    worker::sleep(300);
    const auto took = Clock::now() - start;

    timer = {};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(alarms, 3);
    EXPECT_GE(took, 300ms);
}

volatile std::sig_atomic_t storms = 0;

// Each interruption used to add the timer slack to the sleep, and a steady
// stream of signals kept it from ever ending.
TEST(Sleep, ASignalStormDoesNotLengthenIt)
{
    struct sigaction action {};
    action.sa_handler = [](int) { storms = storms + 1; };
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t sleeper = ::pthread_self();
    std::atomic<bool> done{false};
    // As many signals as can be sent, for at most five seconds.
    std::jthread storm([&] {
        const auto end = Clock::now() + 5s;
        while (!done && Clock::now() < end) {
            ::pthread_kill(sleeper, SIGUSR1);
        }
    });

    const auto start = Clock::now();
    worker::sleep(300);
    const auto took = Clock::now() - start;
    done = true;
    storm.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(storms, 100);
    EXPECT_GE(took, 300ms);
    // Far from 300 ms on a loaded machine, and far from the storm's five
    // seconds, which a sleep that restarts with each signal would reach.
    EXPECT_LT(took, 2s);
}

TEST(RealClock, CountsWholeMillisecondsMonotonically)
{
    EXPECT_EQ(runScript("local last = os.realClock()\n"
                        "for i = 1, 200000 do\n"
                        "  local now = os.realClock()\n"
                        "  assert(now >= last, 'went back')\n"
                        "  assert(math.floor(now * 1000 + 0.5) / 1000 == now, 'not whole milliseconds')\n"
                        "  last = now\n"
                        "end\n"
                        "assert(os.realClock('ignored') >= last)\n"
                        "local before = os.realClock() sleep(100) local slept = os.realClock() - before\n"
                        "local ms = math.floor(slept * 1000 + 0.5) assert(ms >= 100 and ms < 1000, ms)\n"),
        exitWith(ExitStatus::Finished));
}

} // namespace
} // namespace worker::testing
