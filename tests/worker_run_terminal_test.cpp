// worker-run --jobs at a terminal, as a person sees it: the screen of a
// tmux session of the test's own, running worker-run under bash.

#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <unistd.h>

namespace worker::testing {
namespace {

// A tmux server on a socket of the test's own, with one window of 100 × 12
// running `command` under bash, whose stop signals keep their defaults in
// what it starts. Killed, socket and all, at the end.
class Terminal {
public:
    explicit Terminal(const std::string& command)
        : socket_(std::filesystem::path(writeScript("")).parent_path() / "tmux-socket")
    {
        std::filesystem::remove(socket_.parent_path() / "tmux-socket");
        const CommandResult started
            = tmux({"new-session", "-d", "-x", "100", "-y", "12", "bash --norc -c 'trap : INT; " + command + "'"});
        EXPECT_EQ(started.exit, ExitResult::exited(0)) << started.errors;
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal()
    {
        tmux({"kill-server"});
        std::filesystem::remove(socket_);
    }

    // The screen's lines, without the empty ones below the last.
    std::string screen()
    {
        std::string shown = tmux({"capture-pane", "-p"}).output;
        shown.erase(shown.find_last_not_of('\n') + 1);
        return shown.empty() ? shown : shown + '\n';
    }

    // The screen once `seen` matches it, or after ten seconds.
    std::string awaitScreen(const std::regex& seen)
    {
        std::string shown;
        for (int tries = 0; tries < 500; ++tries) {
            shown = screen();
            if (std::regex_search(shown, seen)) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return shown;
    }

    void press(const std::string& key) { tmux({"send-keys", key}); }

private:
    CommandResult tmux(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"/usr/bin/tmux", "-S", socket_.string(), "-f", "/dev/null"});
        return runCommand(arguments, "");
    }

    std::filesystem::path socket_;
};

// A file of `count` numbered lines, for standard input.
std::string numberedLines(int count)
{
    const std::string path = writeScript("");
    std::ofstream lines(path);
    for (int i = 1; i <= count; ++i) {
        lines << i << '\n';
    }
    return path;
}

// Answers each line after `ms` milliseconds.
std::string answeringAfter(int ms)
{
    return writeScript("while true do local m = receiveMessage() if m == nil then break end sleep(" + std::to_string(ms)
        + ") sendMessage(m) end");
}

std::string jobsCommand(const std::string& options, const std::string& script, const std::string& input)
{
    return std::string(WORKER_RUN_BINARY) + " -j 2 " + options + " " + script + " < " + input + " > /dev/null;"
        + " echo status $?; sleep 60";
}

TEST(WorkerRunAtATerminal, KeepsAStatusLineUpToDateAndEndsItWithTheLastFigures)
{
    const std::string input = numberedLines(400);
    Terminal terminal(jobsCommand("", answeringAfter(5), input));
    // While it runs: one line, rewritten in place.
    const std::regex running("^worker-run: [0-9]+ of 400 done, 0 failed, [0-9]+/s, 0:00:0[0-9], ETA 0:00:[0-9]{2}\n$");
    const std::string during = terminal.awaitScreen(running);
    EXPECT_TRUE(std::regex_search(during, running)) << during;
    const std::regex ended("^worker-run: 400 of 400 done, 0 failed, [0-9]+/s, 0:00:0[0-9], ETA 0:00:00\nstatus 0\n$");
    const std::string last = terminal.awaitScreen(ended);
    EXPECT_TRUE(std::regex_search(last, ended)) << last;
}

TEST(WorkerRunAtATerminal, ShowsNoStatusLineWithNoProgress)
{
    Terminal terminal(jobsCommand("--no-progress", answeringAfter(0), numberedLines(50)));
    const std::regex ended("status [0-9]+\n");
    EXPECT_EQ(terminal.awaitScreen(ended), "status 0\n");
}

TEST(WorkerRunAtATerminal, ACtrlCSaysHowFarTheRunGotBeforeStatus130)
{
    Terminal terminal(jobsCommand("", answeringAfter(20), numberedLines(100000)));
    EXPECT_TRUE(std::regex_search(terminal.awaitScreen(std::regex("[1-9][0-9]* of 100000 done")), std::regex("done")));
    terminal.press("C-c");
    const std::regex summary("worker-run: interrupted: [0-9]+ answered, [0-9]+ failed, [0-9]+ not done\nstatus 130\n$");
    const std::string shown = terminal.awaitScreen(summary);
    EXPECT_TRUE(std::regex_search(shown, summary)) << shown;
}

} // namespace
} // namespace worker::testing
