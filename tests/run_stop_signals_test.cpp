// worker-run's stop signals, in-process: held back and read from one
// descriptor, an ignored one left alone, the mask given back. Each case runs
// in a child of the test, whose signal mask and dispositions it may change.

#include "stop_signals.h"
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace worker::testing {
namespace {

void report(int fd, const std::string& text)
{
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

bool blocked(int signal)
{
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

class StopSignalsEach : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalsEach, AreHeldBackAndTakenFromTheDescriptor)
{
    const int signal = GetParam();
    const std::string taken = inChildProcess([signal](int fd) {
        std::signal(signal, SIG_DFL);
        run::StopSignals stopSignals;
        if (!blocked(signal)) {
            report(fd, "not held back");
            return;
        }
        // Raised in this thread, so that no other thread of the test's may
        // take it; held back, it waits for the descriptor instead of ending
        // the process.
        ::raise(signal);
        pollfd ready{stopSignals.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) {
            report(fd, "the descriptor never became readable");
            return;
        }
        const auto first = stopSignals.take();
        const auto second = stopSignals.take();
        report(fd, std::to_string(first.value_or(0)) + (second ? " and more" : ""));
    });
    EXPECT_EQ(taken, std::to_string(signal));
}

INSTANTIATE_TEST_SUITE_P(Run, StopSignalsEach, ::testing::ValuesIn(run::StopSignals::signals),
    [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

TEST(StopSignals, OneIgnoredAtTheStartIsLeftIgnored)
{
    const std::string seen = inChildProcess([](int fd) {
        std::signal(SIGHUP, SIG_IGN);
        std::signal(SIGTERM, SIG_DFL);
        run::StopSignals stopSignals;
        ::raise(SIGHUP);
        struct sigaction hangUp {};
        ::sigaction(SIGHUP, nullptr, &hangUp);
        report(fd,
            std::string(blocked(SIGHUP) ? "held back" : "not held back")
                + (hangUp.sa_handler == SIG_IGN ? ", ignored" : ", not ignored")
                + (stopSignals.take() ? ", taken" : ", nothing taken")
                + (blocked(SIGTERM) ? ", the others held back" : ", the others not held back"));
    });
    EXPECT_EQ(seen, "not held back, ignored, nothing taken, the others held back");
}

TEST(StopSignals, GiveTheMaskBackAndDropWhatWasNotTaken)
{
    const std::string seen = inChildProcess([](int fd) {
        std::signal(SIGTERM, SIG_DFL);
        {
            run::StopSignals stopSignals;
            ::raise(SIGTERM);
        }
        // SIGTERM at its default would have ended this process by now.
        report(fd, blocked(SIGTERM) ? "still held back" : "alive, the mask given back");
    });
    EXPECT_EQ(seen, "alive, the mask given back");
}

} // namespace
} // namespace worker::testing
