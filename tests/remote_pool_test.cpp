// A pool whose workers run on other "hosts": launcher lines to a real
// OpenSSH server on 127.0.0.1, and one to a port where nothing listens.

#include "call_result_printer.h"
#include "case_names.h"
#include "pool_results.h"
#include "posix/deadline.h"
#include "remote_fixture.h"

#include <worker/pool.h>

#include <csignal>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace worker::testing {
namespace {

using parent::CallResult;
using parent::Pool;
using parent::PoolHost;
using parent::PoolOptions;

class RemotePool : public Remote {
protected:
    // A pool on these hosts, each worker on a script of `source` with this
    // build's worker-run as the remote one.
    PoolOptions poolOn(std::vector<PoolHost> hosts, const std::string& source) const
    {
        PoolOptions options;
        options.worker = remoteOptions(source);
        options.hosts = std::move(hosts);
        options.pipeline = pipelineUnderTest();
        options.deadline = 30s;
        return options;
    }
};

// Answers each request with the worker's process id; "crash" says so on
// standard error and raises an error instead, "spin" answers after 300 ms
// (so that two at once go to two workers) and then computes for ever, "parent" answers with its parent's (the remote
// worker-run's) process id and then waits a second before it reads again.
const char* const commands = R"(
ffi.cdef('int getpid(void); int getppid(void);')
local pid = tostring(ffi.C.getpid())
while true do
  local m = receiveMessage()
  if not m then break end
  if m == 'crash' then io.stderr:write('crashing\n') error('asked to') end
  if m == 'parent' then sendMessage(tostring(ffi.C.getppid())) sleep(1000)
  elseif m == 'spin' then sleep(300) sendMessage(pid)
  else sendMessage(pid) end
  if m == 'spin' then while true do end end
end
)";

TEST_F(RemotePool, APoolOverSshAnswersByteForByteLikeALocalOne)
{
    Pool remote(poolOn({{2, server.client()}, {1, server.client()}}, echo));
    expectEchoesLikeALocalPool(remote, 2);
}

TEST_F(RemotePool, ARemoteWorkerCrashingMidRequestFailsItAndIsReplaced)
{
    Pool pool(poolOn({{1, server.client()}}, commands));
    const CallResult first = ask(pool, "pid");
    ASSERT_EQ(first.kind, CallResult::Kind::Replied);
    // ssh passes the remote worker's status on.
    EXPECT_EQ(ask(pool, "crash"), CallResult::workerEnded(exitWith(ExitStatus::RunFailed)));
    const CallResult next = ask(pool, "pid");
    ASSERT_EQ(next.kind, CallResult::Kind::Replied);
    EXPECT_NE(next.reply, first.reply);
    const auto figures = pool.figures();
    EXPECT_EQ(figures.workerEnded, 1U);
    EXPECT_EQ(figures.restarts, 1U);
    EXPECT_EQ(figures.startFailures, 0U);
    // The remote user's login shell may add lines of its own.
    EXPECT_NE(errorsWritten().find("crashing\n"), std::string::npos) << errorsWritten();
}

TEST_F(RemotePool, RemoteEndingsSayWhatIsKnownOfThem)
{
    // The launcher's own words end in a quote the remote shell never sees
    // closed: a syntax error there (status 2), before worker-run runs.
    std::vector<std::string> broken = server.client();
    broken.push_back("'");
    {
        PoolOptions options = poolOn({{1, broken}}, commands);
        // Seen by the pool, which takes the last line for the reason.
        options.worker.controls.standardError = parent::StreamTarget::capture();
        options.worker.controls.onScriptOutput = [](parent::ScriptStream, std::string_view) {};
        Pool pool(options);
        const CallResult refused = ask(pool, "pid");
        EXPECT_EQ(refused.kind, CallResult::Kind::NotStarted) << describe(refused);
        const std::string before = wordsOf(broken) + ": the launcher exited with status 2 before the remote "
                                                     "worker-run was up: ";
        EXPECT_TRUE(refused.error.starts_with(before)) << refused.error;
        EXPECT_GT(refused.error.size(), before.size()) << "the shell's own line is missing";
    }
    // The remote worker-run killed while its worker holds a request: ssh
    // exits with its own status, which is not the worker's.
    Pool pool(poolOn({{1, server.client()}}, commands));
    const CallResult parent = ask(pool, "parent");
    ASSERT_EQ(parent.kind, CallResult::Kind::Replied) << describe(parent);
    auto held = pool.submit("pid");
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(std::stoi(parent.reply), SIGKILL), 0);
    const CallResult ended = resultOf(held);
    EXPECT_EQ(ended.kind, CallResult::Kind::WorkerEnded) << describe(ended);
    EXPECT_TRUE(describe(ended).starts_with("the worker ended first: the launcher exited with status 255"))
        << describe(ended);
}

TEST_F(RemotePool, DestroyingThePoolEndsSpinningRemoteWorkersWithinTheGracePeriod)
{
    constexpr auto grace = 500ms;
    std::set<pid_t> remotePids;
    {
        PoolOptions options = poolOn({{1, server.client()}, {1, server.client()}}, commands);
        options.worker.remote->grace = grace;
        options.grace = 100ms;
        Pool pool(options);
        awaitWorkersUp(pool, 2);
        auto one = pool.submit("spin");
        auto two = pool.submit("spin");
        for (auto* future : {&one, &two}) {
            const CallResult answer = resultOf(*future);
            ASSERT_EQ(answer.kind, CallResult::Kind::Replied) << describe(answer);
            remotePids.insert(std::stoi(answer.reply));
        }
        ASSERT_EQ(remotePids.size(), 2U);
        for (const pid_t pid : remotePids) {
            ASSERT_TRUE(isRunning(pid));
        }
    }
    // The grace period, and time for the connection's end to reach the far
    // side.
    const parent::Deadline deadline(grace + 3s);
    for (const pid_t pid : remotePids) {
        while (isRunning(pid) && deadline.pollTimeout() != 0) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(isRunning(pid)) << "a remote worker outlived its pool";
    }
}

// Hosts by their worker count and whether they can be reached.
struct UnreachableCase {
    const char* name;
    std::vector<std::pair<std::size_t, bool>> hosts;
    bool served;
    friend std::ostream& operator<<(std::ostream& out, const UnreachableCase& c) { return out << c.name; }
};

class AnUnreachableHost : public RemotePool, public ::testing::WithParamInterface<UnreachableCase> {};

INSTANTIATE_TEST_SUITE_P(RemotePool, AnUnreachableHost,
    ::testing::Values(UnreachableCase{"alone", {{1, false}}, false},
        UnreachableCase{"beside a reachable host", {{1, false}, {1, true}}, true},
        UnreachableCase{"after a reachable host", {{1, true}, {2, false}}, true}),
    ByCaseName());

TEST_P(AnUnreachableHost, FailsWithSshsMessageWhileAReachableOneServes)
{
    const UnreachableCase& c = GetParam();
    const int port = ssh::SshServer::closedPort();
    const std::vector<std::string> unreachable = server.clientFor(port);
    const std::string refused = "ssh: connect to host 127.0.0.1 port " + std::to_string(port) + ": Connection refused";
    // The launcher's words, its status and its last line.
    const std::string why
        = wordsOf(unreachable) + ": the launcher exited with status 255 before the remote worker-run was up: " + refused;
    std::vector<PoolHost> hosts;
    for (const auto& [workers, reachable] : c.hosts) {
        hosts.push_back({workers, reachable ? server.client() : unreachable});
    }
    std::mutex linesLock;
    std::vector<std::string> lines;
    PoolOptions options = poolOn(hosts, commands);
    options.worker.controls.standardError = parent::StreamTarget::capture();
    options.worker.controls.onScriptOutput = [&](parent::ScriptStream, std::string_view line) {
        const std::lock_guard guard(linesLock);
        lines.emplace_back(line);
    };
    options.restartDelay = 10ms;
    options.maxRestartDelay = 40ms;
    {
        Pool pool(options);
        // All at once, so that the unreachable host's workers take some.
        std::vector<std::future<CallResult>> futures;
        for (int i = 0; i < 10; ++i) {
            futures.push_back(pool.submit("pid"));
        }
        for (auto& future : futures) {
            const CallResult answer = resultOf(future);
            if (c.served) {
                EXPECT_EQ(answer.kind, CallResult::Kind::Replied) << describe(answer);
            } else {
                // ssh never read a request: no worker started.
                EXPECT_EQ(answer, CallResult::notStarted(why));
            }
        }
        const auto figures = pool.figures();
        EXPECT_EQ(figures.replied, c.served ? 10U : 0U);
        const std::size_t bad = c.hosts[0].second ? 1 : 0;
        ASSERT_EQ(figures.hosts.size(), hosts.size());
        EXPECT_GE(figures.hosts[bad].startFailures, 1U);
        // Never reset: no worker of that host ever answers.
        EXPECT_EQ(figures.hosts[bad].startFailuresInARow, figures.hosts[bad].startFailures);
        EXPECT_EQ(figures.hosts[bad].lastStartFailure, why);
        EXPECT_EQ(figures.lastStartFailure, figures.hosts[bad].lastStartFailure);
        if (c.served) {
            EXPECT_EQ(figures.hosts[1 - bad].startFailures, 0U);
        }
    }
    // The launcher's lines still reach the pool's parent.
    const std::lock_guard guard(linesLock);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), refused + "\r");
}

// Launchers on this machine that run worker-run as they are, and two that
// do not give it a chance: one writes a line of its own first, as a login
// script may, and one never runs it.
TEST(RemotePoolStarts, AHostWhoseFarEndNeverSpeaksFirstFailsToStartWhileAnotherServes)
{
    OrphanReaper reaper;
    const std::vector<std::string> chatty = {"/bin/sh", "-c", "echo motd; exec \"$@\"", "sh"};
    const std::vector<std::string> silent = {"/bin/sh", "-c", "exec sleep 30", "sh"};
    PoolOptions options;
    options.worker.remote = parent::RemoteWorker{WORKER_RUN_BINARY, 1s};
    options.worker.script = writeScript(echo);
    options.hosts = {{1, chatty, parent::LauncherKind::Direct}, {1, silent, parent::LauncherKind::Direct},
        {1, {"/usr/bin/env"}, parent::LauncherKind::Direct}};
    options.startDeadline = 500ms;
    Pool pool(options);
    std::vector<std::future<CallResult>> futures;
    for (int i = 0; i < 20; ++i) {
        futures.push_back(pool.submit(std::to_string(i)));
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(resultOf(futures[i]), CallResult::replied(std::to_string(i)));
    }
    // Each has failed once by the start deadline.
    const parent::Deadline failed(2s);
    while ((pool.figures().hosts[0].startFailures == 0 || pool.figures().hosts[1].startFailures == 0)
        && failed.pollTimeout() != 0) {
        std::this_thread::sleep_for(10ms);
    }
    const auto figures = pool.figures();
    EXPECT_EQ(figures.hosts[0].lastStartFailure,
        wordsOf(chatty)
            + ": the remote end wrote something before worker-run said it was up (does a login script write to "
              "standard output?)");
    EXPECT_EQ(figures.hosts[1].lastStartFailure, wordsOf(silent) + ": the remote worker-run was not up within 500 ms");
    EXPECT_EQ(figures.hosts[2].startFailures, 0U);
}

TEST(RemotePoolOptions, WhatAPoolOfHostsCannotDoIsRefused)
{
    const struct {
        const char* name;
        std::vector<PoolHost> hosts;
        std::size_t memoryLimitKiB;
        const char* error;
    } cases[] = {
        {"no workers", {{0, {"/bin/true"}}, {0, {"/bin/true"}}}, 0, "a pool's hosts have no workers"},
        // The pool would measure the launcher's memory, never the remote
        // worker's.
        {"a memory limit", {{1, {"/bin/true"}}}, 64 * 1024,
            "memoryLimitKiB does not go with hosts: it would measure the launcher, not the remote worker"},
    };
    for (const auto& c : cases) {
        PoolOptions options;
        options.hosts = c.hosts;
        options.memoryLimitKiB = c.memoryLimitKiB;
        options.worker.script = "script.lua";
        try {
            Pool pool(options);
            ADD_FAILURE() << c.name << ": the pool started";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.error) << c.name;
        }
    }
}

} // namespace
} // namespace worker::testing
