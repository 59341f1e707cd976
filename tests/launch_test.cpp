// The launch description, as the children it starts see it: the command
// line and its prefix, each pipe's size and modes, the input queued before
// the start, the descriptors that reach the child.

#include "frames/frame_decoder.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace worker::testing {
namespace {

std::string mode(int fd)
{
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 ? "non-blocking" : "blocking";
}

// The worker under test on a script of `source`.
parent::Launch echoing(const std::string& source)
{
    parent::Launch launch;
    launch.commandLine = parent::descriptorsBetween({WORKER_BINARY}, {writeScript(source)});
    return launch;
}

// The child's first message, read within the time-out whatever the mode of
// the parent's end.
std::optional<std::string> replyOf(parent::Launched& child)
{
    parent::setNonBlocking(child.output.get(), true);
    return readFrame(child.output.get(), 10s);
}

TEST(Launch, EachPipeHasTheSizeAndTheModesAsked)
{
    const std::string report = std::string(findPipeEnds) + R"(
local function mode(fd) return bit.band(ffi.C.fcntl(fd, F_GETFL), 2048) ~= 0 and 'non-blocking' or 'blocking' end
local F_GETPIPE_SZ = 1032
sendMessage(mode(readEnd) .. ' ' .. ffi.C.fcntl(readEnd, F_GETPIPE_SZ) .. ', '
  .. mode(writeEnd) .. ' ' .. ffi.C.fcntl(writeEnd, F_GETPIPE_SZ))
)";
    const parent::Pipe probe = parent::makePipe();
    const std::string systemSize = std::to_string(::fcntl(probe.writeEnd.get(), F_GETPIPE_SZ));
    const struct {
        parent::PipeOptions input;
        parent::PipeOptions output;
        std::string seen; // by the child: its reading end, then its writing end
    } cases[] = {
        {{}, {}, "blocking " + systemSize + ", blocking " + systemSize},
        {{8192, true, false}, {}, "non-blocking 8192, blocking " + systemSize},
        {{}, {1 << 20, true, false}, "blocking " + systemSize + ", non-blocking 1048576"},
        {{4096, true, true}, {16384, true, true}, "non-blocking 4096, non-blocking 16384"},
    };
    for (const auto& c : cases) {
        parent::Launch launch = echoing(report);
        launch.input = c.input;
        launch.output = c.output;
        parent::Launched child = parent::launch(launch);
        EXPECT_EQ(mode(child.input.get()), c.input.parentNonBlocking ? "non-blocking" : "blocking") << c.seen;
        EXPECT_EQ(mode(child.output.get()), c.output.parentNonBlocking ? "non-blocking" : "blocking") << c.seen;
        EXPECT_EQ(replyOf(child), c.seen);
        child.input.reset();
        EXPECT_EQ(child.process.wait(10s), exitWith(ExitStatus::Finished)) << c.seen;
    }
}

TEST(Launch, ThePrefixExecsTheCommandLine)
{
    parent::Launch launch = echoing("sendMessage(os.getenv('GREETING'))");
    launch.prefix = {"/usr/bin/env", "GREETING=under a prefix"};
    parent::Launched child = parent::launch(launch);
    EXPECT_EQ(replyOf(child), "under a prefix");
    child.input.reset();
    EXPECT_EQ(child.process.wait(10s), exitWith(ExitStatus::Finished));
}

TEST(Launch, QueuedInputIsInThePipeBeforeTheStartAndMustFitIt)
{
    parent::Launch launch = echoing("sendMessage(receiveMessage()) assert(receiveMessage() == nil)");
    launch.queuedInput = parent::encodeFrame("queued");
    launch.closeInput = true;
    parent::Launched child = parent::launch(launch);
    EXPECT_FALSE(child.input);
    EXPECT_EQ(replyOf(child), "queued");
    EXPECT_EQ(child.process.wait(10s), exitWith(ExitStatus::Finished));

    launch.input.size = 4096;
    launch.queuedInput = std::string(4097, 'x');
    try {
        parent::launch(launch);
        ADD_FAILURE() << "input larger than the pipe was queued";
    } catch (const std::length_error& error) {
        EXPECT_STREQ(error.what(), "the input queued before start does not fit the pipe");
    }
}

TEST(Launch, DescriptorsNamedReachTheChildBesideItsPipes)
{
    const parent::Pipe extra = parent::makePipe();
    parent::Launch launch = echoing(std::string(findPipeEnds) + "sendMessage(table.concat(openEnds, ' '))");
    launch.process.inherited = {extra.readEnd.get()};
    parent::Launched child = parent::launch(launch);
    // The extra read end is older than the pipes, so it comes first.
    EXPECT_EQ(replyOf(child), "read read write");
    child.input.reset();
    EXPECT_EQ(child.process.wait(10s), exitWith(ExitStatus::Finished));
}

TEST(Launch, OnTheStandardStreamsThePipesAreDescriptorsZeroAndOne)
{
    parent::Launch launch = echoing(std::string(findPipeEnds) + "sendMessage(#openEnds .. ' ' .. receiveMessage())");
    launch.onStandardStreams = true;
    launch.queuedInput = parent::encodeFrame("on 0 and 1");
    parent::Launched child = parent::launch(launch);
    EXPECT_EQ(replyOf(child), "0 on 0 and 1");
    child.input.reset();
    EXPECT_EQ(child.process.wait(10s), exitWith(ExitStatus::Finished));
}

TEST(ChildProcess, WithoutAProcessItNeitherWaitsNorKills)
{
    // A pid of -1 given to kill or waitpid would mean every process.
    parent::ChildProcess none;
    EXPECT_THROW(none.kill(), std::logic_error);
    EXPECT_THROW(none.wait(0s), std::logic_error);

    parent::Launched child = parent::launch(echoing(""));
    parent::ChildProcess taken = std::move(child.process);
    EXPECT_THROW(child.process.kill(), std::logic_error);
    child.input.reset();
    EXPECT_EQ(taken.wait(10s), exitWith(ExitStatus::Finished));
}

// Counts, in memory shared across forks, the SIGUSR1 handled by any process
// but the one that installed the handler.
std::atomic<int>* handledElsewhere = nullptr;
pid_t handlerOwner = 0;

void countIfElsewhere(int)
{
    if (::getpid() != handlerOwner) {
        handledElsewhere->fetch_add(1);
    }
}

TEST(ChildProcess, NoHandlerOfTheParentRunsInTheChild)
{
    // In a process group of its own, storming it with a signal that the
    // parent handles while it starts children: a child that ran the
    // parent's handler before its exec would count.
    const std::string said = inChildProcess([](int out) {
        ::setpgid(0, 0);
        void* shared
            = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        handledElsewhere = new (shared) std::atomic<int>(0);
        handlerOwner = ::getpid();
        struct sigaction action {};
        action.sa_handler = countIfElsewhere;
        ::sigaction(SIGUSR1, &action, nullptr);
        std::atomic<bool> storming = true;
        std::thread storm([&storming] {
            while (storming) {
                ::kill(0, SIGUSR1);
            }
        });
        // For a few seconds at most, so that a slow build under load stays
        // well inside the test's bound.
        const auto end = std::chrono::steady_clock::now() + 3s;
        int started = 0;
        for (int i = 0; i < 300 && std::chrono::steady_clock::now() < end; ++i) {
            try {
                parent::ChildProcess child = parent::ChildProcess::spawn({"/bin/true"});
                child.wait(10s);
                ++started;
            } catch (const std::system_error&) {
                // Killed by the storm before it could say it had started.
            }
        }
        storming = false;
        storm.join();
        const std::string outcome = std::to_string(started > 0) + " " + std::to_string(handledElsewhere->load());
        [[maybe_unused]] const ssize_t written = ::write(out, outcome.data(), outcome.size());
    });
    EXPECT_EQ(said, "1 0");
}

// Under the sanitizers the child gets a copy of the parent's memory.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
long minorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

TEST(ChildProcess, AStartCopiesNothingOfTheParentsMemory)
{
    // A child made with a copy of the parent's address space leaves each
    // page the parent had written write-protected, to be faulted on at the
    // parent's next write to it; copying it stalls every thread of a large
    // parent. Small pages, so that there is one fault per page.
    constexpr std::size_t pages = 4096;
    const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = pages * pageSize;
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_EQ(::madvise(mapped, size, MADV_NOHUGEPAGE), 0);
    volatile char* const bytes = static_cast<char*>(mapped);
    const auto writeEachPage = [&] {
        for (std::size_t offset = 0; offset < size; offset += pageSize) {
            bytes[offset] = 1;
        }
    };
    writeEachPage();
    parent::ChildProcess child = parent::ChildProcess::spawn({"/bin/true"});
    const long before = minorFaults();
    writeEachPage();
    const long faults = minorFaults() - before;
    EXPECT_EQ(child.wait(10s), ExitResult::exited(0));
    ::munmap(mapped, size);
    EXPECT_LT(faults, static_cast<long>(pages / 2));
}
#endif

TEST(ChildProcess, AParentThatIgnoresSigchldStillStartsWaitsAndKills)
{
    // The system reaps such a parent's children itself, so how each ended
    // cannot be known; nothing else may change.
    const std::string said = inChildProcess([](int out) {
        ::signal(SIGCHLD, SIG_IGN);
        std::string outcome;
        try {
            parent::WorkerProcess echo(optionsFor(writeScript("sendMessage(receiveMessage())")));
            echo.send("still answered");
            outcome += echo.receive().value_or("no reply") + "\n";
            echo.closeInput();
            outcome += describe(echo.wait(10s).value_or(ExitResult::exited(99))) + "\n";
            parent::WorkerProcess spinner(optionsFor(writeScript("while true do end")));
            outcome += describe(spinner.kill()) + "\n";
            parent::ChildProcess::spawn({"/no/such/program"});
        } catch (const std::exception& error) {
            outcome += error.what();
        }
        [[maybe_unused]] const ssize_t written = ::write(out, outcome.data(), outcome.size());
    });
    const std::string unknown = describe(ExitResult::unknown());
    EXPECT_EQ(said,
        "still answered\n" + unknown + "\n" + unknown + "\ncannot start /no/such/program: No such file or directory");
    EXPECT_EQ(
        unknown, "the worker ended with a status nobody can know: the parent ignores SIGCHLD, so the system reaped it");
}

} // namespace
} // namespace worker::testing
