// worker-run's stop signals end to end: passed on to its worker, or shutting
// its pool down, whatever its output is doing; an ignored one left ignored.

#include "frames.h"
#include "posix/deadline.h"
#include "processes.h"
#include "unread_outputs.h"
#include "worker_run_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <ostream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace worker::testing {
namespace {

// A signal ignored when worker-run starts stays ignored, by it and by the
// worker; the stop signals must reach worker-run at their defaults. A worker
// ended by SIGQUIT must not leave a core file behind.
void stopSignalsAtTheirDefaults()
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        std::signal(signal, SIG_DFL);
    }
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
}

std::string signalName(int signal)
{
    return sigabbrev_np(signal);
}

// Each script tells its process id, then spins, holding its output open
// (worker-run relays) or closed (worker-run waits for its end; the script
// says so on standard error, as worker-run's output stays open).
const std::string tellPid = "ffi.cdef('int getpid(void); int close(int);')"
                            " sendMessage(string.format('%10d', ffi.C.getpid()))";

struct Stop {
    bool outputClosed;
    int signal;

    // So that a failure names its case.
    friend void PrintTo(const Stop& c, std::ostream* out)
    {
        *out << (c.outputClosed ? "while waiting, " : "while relaying, ") << sigabbrev_np(c.signal);
    }
};

class WorkerRunStop : public ::testing::TestWithParam<Stop> {};

TEST_P(WorkerRunStop, IsPassedOnToTheWorker)
{
    stopSignalsAtTheirDefaults();
    const std::string script = GetParam().outputClosed
        ? writeScript(findPipeEnds + tellPid + " ffi.C.close(writeEnd) io.stderr:write('closed\\n') while true do end")
        : writeScript(tellPid + " while true do end");
    LiveRun run = startWorkerRun({script});
    const WatchedProcess worker(std::stoi(readUpTo(run.launched.output.get(), 11, 10s)));
    if (GetParam().outputClosed) {
        EXPECT_EQ(readUpTo(run.errors.get(), 7, 10s), "closed\n");
    }
    ASSERT_EQ(::kill(run.launched.process.pid(), GetParam().signal), 0);
    EXPECT_EQ(run.launched.process.wait(10s), ExitResult::exited(128 + GetParam().signal));
    EXPECT_TRUE(worker.ended());
    EXPECT_EQ(readUpTo(run.errors.get(), 1, 10s), "");
}

const Stop stops[] = {
    {false, SIGTERM},
    {false, SIGINT},
    {false, SIGHUP},
    {false, SIGQUIT},
    {true, SIGTERM},
    {true, SIGINT},
    {true, SIGHUP},
    {true, SIGQUIT},
};

INSTANTIATE_TEST_SUITE_P(Run, WorkerRunStop, ::testing::ValuesIn(stops), [](const auto& test) {
    return (test.param.outputClosed ? "WhileWaiting" : "WhileRelaying") + signalName(test.param.signal);
});

TEST(WorkerRunStop, SigkillTakesTheWorkerAlong)
{
    // It cannot be passed on: the worker dies with worker-run all the same.
    LiveRun run = startWorkerRun({writeScript(tellPid + " while true do end")});
    const WatchedProcess worker(std::stoi(readUpTo(run.launched.output.get(), 11, 10s)));
    ASSERT_EQ(::kill(run.launched.process.pid(), SIGKILL), 0);
    EXPECT_EQ(run.launched.process.wait(10s), ExitResult::signaled(SIGKILL));
    EXPECT_TRUE(worker.ended(10s)) << "the worker outlived worker-run";
}

TEST(WorkerRunStop, AnIgnoredSignalStaysIgnoredByWorkerRunAndTheWorker)
{
    // The script tells whether it ignores SIGTERM, then echoes.
    const std::string script = writeScript(R"(
        local status = io.open('/proc/self/status'):read('*a')
        local ignored = tonumber(status:match('SigIgn:%s*(%x+)'), 16)
        sendMessage(bit.band(ignored, 2 ^ (15 - 1)) ~= 0 and 'ignores' or 'does not ignore')
        local m = receiveMessage()
        while m do sendMessage(m) m = receiveMessage() end
    )");
    parent::Launch launch;
    launch.prefix = {"/usr/bin/env", "--ignore-signal=TERM"};
    launch.commandLine = [&script](int, int) { return std::vector<std::string>{WORKER_RUN_BINARY, script}; };
    launch.onStandardStreams = true;
    parent::Launched run = parent::launch(launch);
    EXPECT_EQ(readUpTo(run.output.get(), 8, 10s), "ignores\n");
    ASSERT_EQ(::kill(run.process.pid(), SIGTERM), 0);
    writeAll(run.input.get(), "still here\n", 10s);
    EXPECT_EQ(readUpTo(run.output.get(), 11, 10s), "still here\n");
    run.input.reset();
    EXPECT_EQ(run.process.wait(10s), exitWith(ExitStatus::Finished));
}

class WorkerRunJobsStop : public ::testing::TestWithParam<int> {};

TEST_P(WorkerRunJobsStop, ShutsThePoolDownQuietly)
{
    const int signal = GetParam();
    stopSignalsAtTheirDefaults();
    // Each worker tells its process id on standard error as it starts; a
    // request makes it spin.
    const std::string spinning = writeScript("ffi.cdef('int getpid(void);')"
                                             " io.stderr:write(string.format('%10d\\n', ffi.C.getpid()))"
                                             " while receiveMessage() do while true do end end");
    LiveRun run = startWorkerRun({"--jobs=2", spinning});
    // The second worker starts for the second request.
    writeAll(run.launched.input.get(), "spin\nspin\nqueued\n", 10s);
    std::vector<std::unique_ptr<WatchedProcess>> workers;
    for (int i = 0; i < 2; ++i) {
        workers.push_back(std::make_unique<WatchedProcess>(std::stoi(readUpTo(run.errors.get(), 11, 10s))));
    }
    ASSERT_EQ(::kill(run.launched.process.pid(), signal), 0);
    // SIGKILL cannot be handled: the workers die with worker-run all the same.
    EXPECT_EQ(run.launched.process.wait(10s),
        signal == SIGKILL ? ExitResult::signaled(SIGKILL) : ExitResult::exited(128 + signal));
    for (const auto& worker : workers) {
        EXPECT_TRUE(worker->ended(signal == SIGKILL ? 10s : 0ms));
    }
    EXPECT_EQ(readUpTo(run.errors.get(), 1, 10s), "");
}

INSTANTIATE_TEST_SUITE_P(Run, WorkerRunJobsStop, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGKILL),
    [](const auto& test) { return signalName(test.param); });

TEST(WorkerRunJobsStop, DoesNotWaitForTheRunningRequests)
{
    stopSignalsAtTheirDefaults();
    const std::string spinning = writeScript("io.stderr:write('up\\n') while receiveMessage() do while true do end end");
    LiveRun run = startWorkerRun({"--jobs=2", spinning});
    writeAll(run.launched.input.get(), "spin\nspin\n", 10s);
    EXPECT_EQ(readUpTo(run.errors.get(), 6, 10s), "up\nup\n");
    // Time for both requests to reach their workers.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(run.launched.process.pid(), SIGTERM), 0);
    // The pool's grace period for workers it shuts down is a second.
    EXPECT_EQ(run.launched.process.wait(300ms), ExitResult::exited(128 + SIGTERM));
}

TEST(WorkerRunJobsStop, EndsHundredsOfSpinningWorkersAtOnce)
{
    stopSignalsAtTheirDefaults();
    constexpr std::size_t workers = 300;
    // At the lowest priority, so that the other tests running meanwhile
    // hardly notice.
    const std::string spinning = writeScript("ffi.cdef('int setpriority(int, int, int);') ffi.C.setpriority(0, 0, 19)"
                                             " io.stderr:write('up\\n') while receiveMessage() do while true do end end");
    // One request a worker, each spinning.
    LiveRun run = startWorkerRun({"--jobs=" + std::to_string(workers), "--pipeline=1", spinning});
    writeAll(run.launched.input.get(), repeated("spin\n", workers), 10s);
    ASSERT_EQ(readUpTo(run.errors.get(), 3 * workers, 30s), repeated("up\n", workers));
    std::this_thread::sleep_for(100ms);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(run.launched.process.pid(), SIGTERM), 0);
    EXPECT_EQ(run.launched.process.wait(10s), ExitResult::exited(128 + SIGTERM));
    // Killed and reaped one after another, each dying worker waiting for a
    // CPU among those still spinning, they took seconds (6.5 s here).
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
}

TEST(WorkerRunJobsStop, AClosedOutputShutsThePoolDownQuietly)
{
    const std::string lines = repeated("line\n", 1000);
    LiveRun run = startWorkerRun({"-j", "3", EXAMPLES_DIR "/echo.lua"});
    writeAll(run.launched.input.get(), lines, 10s);
    EXPECT_EQ(readUpTo(run.launched.output.get(), 5, 10s), "line\n");
    run.launched.output.reset();
    writeAll(run.launched.input.get(), lines, 10s);
    run.launched.input.reset();
    EXPECT_EQ(run.launched.process.wait(10s), ExitResult::exited(128 + SIGPIPE));
    EXPECT_EQ(readUpTo(run.errors.get(), 1, 10s), "");
}

// Whether `reader`'s output has stopped filling within the time-out: bytes
// wait in it, and no more have come for a fifth of a second, so that its
// writer is held up.
bool stoppedFilling(int reader, std::chrono::milliseconds timeout)
{
    const parent::Deadline deadline(timeout);
    int last = -1;
    int steady = 0;
    while (deadline.pollTimeout() != 0) {
        int waiting = 0;
        ::ioctl(reader, FIONREAD, &waiting);
        steady = waiting > 0 && waiting == last ? steady + 1 : 0;
        if (steady == 10) {
            return true;
        }
        last = waiting;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

struct Flood {
    const char* name;
    std::vector<std::string> options;
    const char* script;
    std::string input;
    Output (*output)();

    // So that a failure names its case.
    friend void PrintTo(const Flood& c, std::ostream* out) { *out << c.name; }
};

class WorkerRunUnreadOutput : public ::testing::TestWithParam<Flood> {};

// Nobody reads worker-run's output, which its worker floods: a stop signal
// ends it all the same, within a second, its workers gone.
TEST_P(WorkerRunUnreadOutput, DoesNotHoldUpAStop)
{
    stopSignalsAtTheirDefaults();
    Output output = GetParam().output();
    parent::Pipe input = parent::makePipe();
    parent::Pipe errors = parent::makePipe();
    parent::setNonBlocking(input.writeEnd.get(), true);
    parent::setNonBlocking(errors.readEnd.get(), true);
    parent::ChildOptions options;
    options.controls.standardInput = parent::StreamTarget::duplicateOf(input.readEnd.get());
    options.controls.standardOutput = parent::StreamTarget::duplicateOf(output.writer.get());
    options.controls.standardError = parent::StreamTarget::duplicateOf(errors.writeEnd.get());
    std::vector<std::string> argv{WORKER_RUN_BINARY};
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    argv.push_back(writeScript(GetParam().script));
    parent::ChildProcess run = parent::ChildProcess::spawn(argv, options);
    input.readEnd.reset();
    output.writer.reset();
    errors.writeEnd.reset();

    const WatchedProcess worker(std::stoi(readUpTo(errors.readEnd.get(), 11, 10s)));
    writeAll(input.writeEnd.get(), GetParam().input, 10s);
    ASSERT_TRUE(stoppedFilling(output.reader.get(), 10s));
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.wait(1s), ExitResult::exited(128 + SIGTERM));
    EXPECT_TRUE(worker.ended());
}

// The worker tells its process id on standard error, then floods: one
// worker's messages, or a pool's replies of 1 MiB to each request.
const char* const flooding = "ffi.cdef('int getpid(void);')"
                             " io.stderr:write(string.format('%10d\\n', ffi.C.getpid()))"
                             " local s = string.rep('x', 65536) while true do sendMessage(s) end";
const char* const largeReplies = "ffi.cdef('int getpid(void);')"
                                 " io.stderr:write(string.format('%10d\\n', ffi.C.getpid()))"
                                 " local s = string.rep('x', 2 ^ 20)"
                                 " while receiveMessage() do sendMessage(s) end";

const Flood floods[] = {
    {"OneWorkerOnAPipe", {}, flooding, "", pipeOutput},
    {"OneWorkerOnAFifo", {}, flooding, "", fifoOutput},
    {"OneWorkerOnASocket", {}, flooding, "", socketOutput},
    {"OneWorkerOnATerminal", {}, flooding, "", terminalOutput},
    {"OneWorkerInRawModeOnAPipe", {"--raw"}, flooding, "", pipeOutput},
    {"JobsOnAPipe", {"--jobs=1"}, largeReplies, repeated("request\n", 32), pipeOutput},
    {"JobsOnAFifo", {"--jobs=1"}, largeReplies, repeated("request\n", 32), fifoOutput},
    {"JobsOnASocket", {"--jobs=1"}, largeReplies, repeated("request\n", 32), socketOutput},
    {"JobsOnATerminal", {"--jobs=1"}, largeReplies, repeated("request\n", 32), terminalOutput},
};

INSTANTIATE_TEST_SUITE_P(
    Run, WorkerRunUnreadOutput, ::testing::ValuesIn(floods), [](const auto& test) { return test.param.name; });

} // namespace
} // namespace worker::testing
