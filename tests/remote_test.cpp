// Workers on another machine, reached through a real OpenSSH server on
// 127.0.0.1 that the tests start themselves.

#include "ssh_server.h"
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>

namespace worker::testing {
namespace {

class Remote : public ::testing::Test {
protected:
    // Whatever a test did, nothing that a connection started may run on
    // once its connection has ended.
    void TearDown() override { EXPECT_TRUE(server.waitForNoLeftovers(10s)) << "processes outlived their connections"; }

    // The ssh command line that runs `command` on the server.
    std::vector<std::string> through(const std::string& command) const
    {
        std::vector<std::string> argv = server.client();
        argv.push_back(command);
        return argv;
    }

    SshServer server;
};

TEST_F(Remote, TheServerRunsACommandAndPassesOnItsStreamsAndStatus)
{
    const CommandResult run = runCommand(through("read line; echo \"got $line\"; echo said >&2; exit 3"), "hello\n");
    EXPECT_EQ(run.output, "got hello\n");
    EXPECT_EQ(run.errors, "said\n");
    EXPECT_EQ(run.exit, ExitResult::exited(3));
}

TEST_F(Remote, AProcessThatOutlivesItsConnectionIsSeen)
{
    const CommandResult run = runCommand(through("sleep 60 </dev/null >/dev/null 2>&1 & echo started"), "");
    EXPECT_EQ(run.output, "started\n");
    EXPECT_FALSE(server.waitForNoLeftovers(500ms));
    const std::vector<pid_t> left = server.leftovers();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(readFile("/proc/" + std::to_string(left[0]) + "/comm"), "sleep\n");
    ::kill(left[0], SIGKILL);
}

} // namespace
} // namespace worker::testing
