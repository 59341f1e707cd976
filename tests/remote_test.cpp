// Workers on another machine, reached through a real OpenSSH server on
// 127.0.0.1 that the tests start themselves.

#include "case_names.h"
#include "posix/deadline.h"
#include "remote_fixture.h"

#include <csignal>
#include <optional>
#include <stdexcept>
#include <thread>

namespace worker::testing {
namespace {

// The three streams and the status each carry a value of their own, so a mix-up on the way through
// ssh shows in exactly one expectation.
TEST_F(Remote, TheServerRunsACommandAndPassesOnItsStreamsAndStatus)
{
    const CommandResult run = runCommand(through("read line; echo \"got $line\"; echo said >&2; exit 3"), "hello\n");
    EXPECT_EQ(run.output, "got hello\n");
    EXPECT_EQ(run.errors, "said\n");
    EXPECT_EQ(run.exit, ExitResult::exited(3));
}

// Tests the leftover check itself: with a process left behind on purpose, waitForNoLeftovers has
// to return false and leftovers has to list that process and no other.
TEST_F(Remote, AProcessThatOutlivesItsConnectionIsSeen)
{
    // The redirections let the connection end while sleep runs. If sleep kept the session's
    // streams open, ssh would wait for it and runCommand would not return early.
    const CommandResult run = runCommand(through("sleep 60 </dev/null >/dev/null 2>&1 & echo started"), "");
    EXPECT_EQ(run.output, "started\n");
    EXPECT_FALSE(waitForNoLeftovers(500ms));
    const std::vector<pid_t> left = leftovers();
    // An assertion rather than an expectation, because left[0] is read next and then killed.
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(readFile("/proc/" + std::to_string(left[0]) + "/comm"), "sleep\n");
    ::kill(left[0], SIGKILL);
}

TEST_F(Remote, AWorkerEchoesMessagesByteForByteLikeALocalOne)
{
    parent::WorkerProcess remote(remoteOptions(echo));
    parent::WorkerProcess local(optionsFor(writeScript(echo)));
    unsigned seed = 1;
    // From the empty message up to 16777217 bytes, one more than 16 MiB. Both workers get the same
    // body, and the seed moves on with each size.
    for (const std::size_t size : {0UL, 1UL, 9UL, 4096UL, 65536UL, 1UL << 20, (16UL << 20) + 1}) {
        const std::string body = bodyOf(size, seed++);
        remote.send(body, 30s);
        local.send(body, 30s);
        const auto fromRemote = remote.receive(30s);
        ASSERT_TRUE(fromRemote) << size;
        EXPECT_EQ(*fromRemote, local.receive(30s)) << size;
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not a body of up to
        // 16 MiB.
        EXPECT_TRUE(*fromRemote == body) << size;
    }
    // The echo script runs until its input ends. After that the receive reports the end as
    // nullopt, not as an empty message, which would be a valid reply.
    remote.closeInput();
    EXPECT_EQ(remote.receive(10s), std::nullopt);
    EXPECT_EQ(waitForExit(remote), exitWith(ExitStatus::Finished));
    EXPECT_EQ(errorsWritten(), "");
}

struct EndingCase {
    const char* name;
    const char* source;
    // Empty where the script ends without answering.
    std::optional<std::string> reply;
    ExitResult exit;
    const char* errors; // the script's, unchanged
    friend std::ostream& operator<<(std::ostream& out, const EndingCase& c) { return out << c.name; }
};

class HowAWorkerEnds : public Remote, public ::testing::WithParamInterface<EndingCase> {};

// Status 143 (128 + 15) stands for the signal, since what comes back through ssh is an exit status
// and not a death by signal. In the error case only the script's own words are expected on
// standard error, without 'boom'.
INSTANTIATE_TEST_SUITE_P(Remote, HowAWorkerEnds,
    ::testing::Values(EndingCase{"a reply, then the end of input", echo, "request", exitWith(ExitStatus::Finished), ""},
        EndingCase{"an error", "receiveMessage() io.stderr:write('own words\\n') error('boom')", std::nullopt,
            exitWith(ExitStatus::RunFailed), "own words\n"},
        EndingCase{"a signal", "receiveMessage() ffi.cdef('int raise(int);') ffi.C.raise(15)", std::nullopt,
            ExitResult::exited(128 + 15), ""},
        EndingCase{"os.exit", "receiveMessage() os.exit(42)", std::nullopt, ExitResult::exited(42), ""}),
    ByCaseName());

// Each script takes the request before it ends, so the ending falls while an answer is still owed.
TEST_P(HowAWorkerEnds, MidRequestComesBackThroughSsh)
{
    const EndingCase& c = GetParam();
    parent::WorkerProcess worker(remoteOptions(c.source));
    worker.send("request");
    EXPECT_EQ(worker.receive(10s), c.reply);
    // Needed for the echo case, which would otherwise wait for another message; the other scripts
    // end by themselves.
    worker.closeInput();
    EXPECT_EQ(waitForExit(worker), c.exit);
    EXPECT_EQ(errorsWritten(), c.errors);
}

enum class LocalEnd { KillSsh, DestroyTheWorkerProcess, CloseInput };

struct LocalEndCase {
    const char* name;
    LocalEnd end;
    // Empty when the WorkerProcess is destroyed, as nothing is left to wait on.
    std::optional<ExitResult> exit; // of the local side, as its parent sees it
    friend std::ostream& operator<<(std::ostream& out, const LocalEndCase& c) { return out << c.name; }
};

class EndingTheLocalSide : public Remote, public ::testing::WithParamInterface<LocalEndCase> {};

INSTANTIATE_TEST_SUITE_P(Remote, EndingTheLocalSide,
    ::testing::Values(LocalEndCase{"the ssh client killed", LocalEnd::KillSsh, ExitResult::signaled(SIGKILL)},
        LocalEndCase{"the WorkerProcess destroyed", LocalEnd::DestroyTheWorkerProcess, std::nullopt},
        // ssh passes worker-run's status on.
        LocalEndCase{"its input closed", LocalEnd::CloseInput, ExitResult::exited(128 + SIGKILL)}),
    ByCaseName());

TEST_P(EndingTheLocalSide, EndsABusyRemoteWorkerWithinTheGracePeriod)
{
    constexpr auto grace = 500ms;
    const LocalEndCase& c = GetParam();
    // Held in an optional so that one case can destroy it in the middle of the test with reset().
    std::optional<parent::WorkerProcess> worker(remoteOptions(spinner, grace));
    const auto pidText = worker->receive(10s);
    ASSERT_TRUE(pidText);
    // The server runs on this machine, so the process id the remote worker sends can be looked up
    // here.
    const pid_t remotePid = std::stoi(*pidText);
    // Without this check, a worker that had already ended would let the test pass for nothing.
    ASSERT_TRUE(isRunning(remotePid));

    switch (c.end) {
    case LocalEnd::KillSsh:
        ASSERT_EQ(::kill(worker->pid(), SIGKILL), 0);
        EXPECT_EQ(worker->wait(10s), c.exit);
        break;
    case LocalEnd::DestroyTheWorkerProcess:
        worker.reset();
        break;
    case LocalEnd::CloseInput:
        worker->closeInput();
        // The worker spins and does not react to the end of its input, so it is killed once the
        // grace period is over: 128 + 9 gives status 137.
        EXPECT_EQ(worker->wait(grace + 5s), c.exit);
        break;
    }
    // The grace period, and time for the connection's end to reach the far
    // side.
    const parent::Deadline deadline(grace + 3s);
    // Polls for at most 3.5 s (500 ms + 3 s) and stops as soon as the process is gone.
    while (isRunning(remotePid) && deadline.pollTimeout() != 0) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(isRunning(remotePid)) << "the remote worker outlived its connection";
}

TEST_F(Remote, AnUnreachableHostFailsWithSshsMessageAndStatus)
{
    const int port = ssh::SshServer::closedPort();
    parent::WorkerOptions options = remoteOptions(echo);
    // Replaces only the launcher; the script and the remote settings stay as in the other tests.
    options.prefix = server.clientFor(port);
    parent::WorkerProcess worker(options);
    EXPECT_EQ(worker.receive(10s), std::nullopt);
    // 255 is the status ssh uses for its own failures, so it does not come from a worker.
    EXPECT_EQ(waitForExit(worker), ExitResult::exited(255));
    EXPECT_EQ(
        errorsWritten(), "ssh: connect to host 127.0.0.1 port " + std::to_string(port) + ": Connection refused\r\n");
}

struct ModesCase {
    // Serves as the expected message too, so the inbound end must be named first: true, false
    // reads "non-blocking blocking".
    const char* name; // what the remote worker's ends are seen as
    bool nonBlockingInbound;
    bool nonBlockingOutbound;
    friend std::ostream& operator<<(std::ostream& out, const ModesCase& c) { return out << c.name; }
};

class TheModesOfTheRemoteWorkersEnds : public Remote, public ::testing::WithParamInterface<ModesCase> {};

INSTANTIATE_TEST_SUITE_P(Remote, TheModesOfTheRemoteWorkersEnds,
    ::testing::Values(ModesCase{"blocking blocking", false, false}, ModesCase{"non-blocking blocking", true, false},
        ModesCase{"blocking non-blocking", false, true}),
    ByCaseName());

TEST_P(TheModesOfTheRemoteWorkersEnds, AreAsAsked)
{
    // The script asks fcntl for the flags of each end, from inside the remote worker, and sends
    // both words in one message.
    const std::string report = std::string(findPipeEnds) + R"(
        local function mode(fd) return bit.band(ffi.C.fcntl(fd, F_GETFL), 2048) ~= 0 and 'non-blocking' or 'blocking' end
        sendMessage(mode(readEnd) .. ' ' .. mode(writeEnd))
    )";
    parent::WorkerOptions options = remoteOptions(report);
    options.nonBlockingInbound = GetParam().nonBlockingInbound;
    options.nonBlockingOutbound = GetParam().nonBlockingOutbound;
    parent::WorkerProcess worker(options);
    EXPECT_EQ(worker.receive(10s), GetParam().name);
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished)) << errorsWritten();
}

TEST(RemoteOptions, WhatCannotReachTheRemoteWorkerIsRefused)
{
    // Starts from default options and applies one change, so each case differs from the defaults
    // in a single setting.
    const auto with = [](auto change) {
        parent::WorkerOptions options;
        change(options);
        return options;
    };
    const struct {
        parent::WorkerOptions options;
        const char* what;
    } cases[] = {
        {with([](auto& o) { o.extraArguments = {"one"}; }), "a remote worker takes no extra arguments"},
        {with([](auto& o) { o.ignoreSigpipe = true; }), "a remote worker cannot be started with SIGPIPE ignored"},
        {with([](auto& o) { o.controls.standardInput = parent::StreamTarget::null(); }),
            "a remote worker's standard input and output carry its messages"},
        {with([](auto& o) { o.controls.standardOutput = parent::StreamTarget::null(); }),
            "a remote worker's standard input and output carry its messages"},
        {with([](auto& o) { o.controls.confinement.noNewPrivileges = true; }),
            "a remote worker cannot be confined from here"},
        {with([](auto& o) {
             o.remote = parent::RemoteWorker{"worker-run", 0ms};
         }),
            "a remote worker's grace period must be positive"},
    };
    for (const auto& c : cases) {
        parent::WorkerOptions options = c.options;
        // A harmless program to start, should a case not be refused.
        options.prefix = {"/bin/true"};
        // Keeps the RemoteWorker of the grace period case. Overwriting it with a default one would
        // lose the 0ms that has to be refused.
        if (!options.remote) {
            options.remote = parent::RemoteWorker{};
        }
        options.script = "script.lua";
        try {
            // The refusal has to come from the constructor; reaching the next line fails the case.
            parent::WorkerProcess worker(options);
            ADD_FAILURE() << "started with: " << c.what;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.what);
        }
    }
}

} // namespace
} // namespace worker::testing
