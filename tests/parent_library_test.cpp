// The parent library's contract, through real workers: how a run ends, what
// time-outs and kills do, what reaches the child, and what is left behind.

#include "case_names.h"
#include "frames/frame_decoder.h"
#include "posix/io.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>

namespace worker::testing {
namespace {

using parent::WorkerProcess;

// One way for a worker to end, and how the library should report it: the raw result, the named
// status and the text. The status is nullopt where no ExitStatus applies, as for exit code 42 or a
// signal.
struct ExitCase {
    const char* name;
    const char* source;
    ExitResult result;
    std::optional<ExitStatus> status;
    const char* description;
    friend std::ostream& operator<<(std::ostream& out, const ExitCase& c) { return out << c.name; }
};

class ExitResults : public ::testing::TestWithParam<ExitCase> {};

// Different causes can give the same exit code: a syntax error and os.exit(2) both end with 2. The
// result cannot tell them apart, so the description has to name both. In the SIGTERM case the
// script raises the signal in its own process through the FFI, so no kill by the parent is
// involved.
INSTANTIATE_TEST_SUITE_P(ParentLibrary, ExitResults,
    ::testing::Values(ExitCase{"the end of the script", "", ExitResult::exited(0), ExitStatus::Finished,
                          "the script finished (status 0)"},
        ExitCase{"os.exit(1)", "os.exit(1)", ExitResult::exited(1), ExitStatus::TooFewArguments,
            "the script called os.exit(1) (status 1)"},
        ExitCase{"a syntax error", "local = 1", ExitResult::exited(2), ExitStatus::LoadFailed,
            "the script failed to load, or called os.exit(2) (status 2)"},
        ExitCase{"os.exit(2)", "os.exit(2)", ExitResult::exited(2), ExitStatus::LoadFailed,
            "the script failed to load, or called os.exit(2) (status 2)"},
        ExitCase{"an error", "error('boom')", ExitResult::exited(3), ExitStatus::RunFailed,
            "the script failed while running, or called os.exit(3) (status 3)"},
        ExitCase{"os.exit(3)", "os.exit(3)", ExitResult::exited(3), ExitStatus::RunFailed,
            "the script failed while running, or called os.exit(3) (status 3)"},
        ExitCase{
            "os.exit(42)", "os.exit(42)", ExitResult::exited(42), std::nullopt, "the worker exited with status 42"},
        ExitCase{"SIGTERM", "ffi.cdef('int raise(int);') ffi.C.raise(15)", ExitResult::signaled(SIGTERM), std::nullopt,
            "the worker was killed by signal 15 (Terminated)"}),
    ByCaseName());

TEST_P(ExitResults, NameTheirMeaning)
{
    const ExitCase& c = GetParam();
    const ExitResult result = runScript(c.source);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(result.status(), c.status);
    // The number counts as a signal just for the Signaled kind: SIGTERM gives 15 here, while
    // os.exit(42) must give nullopt and not 42.
    EXPECT_EQ(
        result.signal(), c.result.kind == ExitResult::Kind::Signaled ? std::optional(c.result.value) : std::nullopt);
    EXPECT_EQ(parent::describe(result), c.description);
}

// The cause is the system's own text for the error that exec met, which ends the exception's
// message.
struct StartFailureCase {
    const char* name;
    std::string (*binary)(); // made when the test runs, in its own directory
    const char* cause;
    friend std::ostream& operator<<(std::ostream& out, const StartFailureCase& c) { return out << c.name; }
};

class FailuresToStart : public ::testing::TestWithParam<StartFailureCase> {};

INSTANTIATE_TEST_SUITE_P(ParentLibrary, FailuresToStart,
    ::testing::Values(StartFailureCase{"missing", [] { return ::testing::TempDir() + "no-such-worker"; },
                          "No such file or directory"},
        StartFailureCase{"not executable", [] { return writeScript(""); }, "Permission denied"},
        StartFailureCase{"not a program",
            [] {
                // Made executable below, so that exec gets past the permission check and fails on
                // the contents, which have neither a "#!" line nor a program header.
                const std::string path = writeScript("not a program\n");
                ::chmod(path.c_str(), 0700);
                return path;
            },
            "Exec format error"}),
    ByCaseName());

// A failed exec happens in the child, yet it has to surface in the parent as an exception from the
// constructor, so that no WorkerProcess exists for a program that did not start.
TEST_P(FailuresToStart, NameTheProgramAndTheCause)
{
    const std::string binary = GetParam().binary();
    // The script is a valid one, which leaves the worker binary as the sole cause of the failure.
    auto options = optionsFor(writeScript(""));
    options.workerBinary = binary;
    try {
        WorkerProcess worker(options);
        ADD_FAILURE() << binary << " started";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.what(), "cannot start " + binary + ": " + GetParam().cause);
    }
}

// The action is a single call that cannot complete, because the worker it gets loops without
// reading, writing or ending.
struct TimeoutCase {
    const char* name;
    void (*action)(WorkerProcess&);
    friend std::ostream& operator<<(std::ostream& out, const TimeoutCase& c) { return out << c.name; }
};

class Timeouts : public ::testing::TestWithParam<TimeoutCase> {};

// Running out of time is reported in two ways: receive and send throw Timeout, while wait returns
// nullopt.
INSTANTIATE_TEST_SUITE_P(ParentLibrary, Timeouts,
    ::testing::Values(
        TimeoutCase{"receive", [](WorkerProcess& worker) { EXPECT_THROW(worker.receive(50ms), parent::Timeout); }},
        // More than the pipe holds, so the worker would have to read.
        TimeoutCase{"send",
            [](WorkerProcess& worker) { EXPECT_THROW(worker.send(std::string(1 << 20, 'x'), 50ms), parent::Timeout); }},
        TimeoutCase{"wait", [](WorkerProcess& worker) { EXPECT_EQ(worker.wait(50ms), std::nullopt); }}),
    ByCaseName());

TEST_P(Timeouts, FireAndAKilledWorkerReportsTheSignal)
{
    WorkerProcess worker(optionsFor(writeScript("while true do end")));
    GetParam().action(worker);
    EXPECT_EQ(worker.kill(), ExitResult::signaled(SIGKILL));
    // The result outlasts the kill: a later wait gives it again, even with no time allowed.
    EXPECT_EQ(worker.wait(0ms), ExitResult::signaled(SIGKILL));
}

TEST(ParentLibrary, AWorkerKilledByAnotherReportsTheSignal)
{
    WorkerProcess worker(optionsFor(writeScript("while true do end")));
    ::kill(worker.pid(), SIGTERM);
    // SIGTERM, not the SIGKILL that the library's own kill() would show, so the result comes from
    // how the process really ended.
    EXPECT_EQ(waitForExit(worker), ExitResult::signaled(SIGTERM));
}

TEST(ParentLibrary, PartOfAFrameIsKeptAcrossATimeout)
{
    // The script writes one frame in three pieces straight to its pipe, each
    // when the test lets it by sending a byte.
    WorkerProcess worker(optionsFor(writeScript(std::string(findPipeEnds) + R"(
        ffi.cdef('long read(int, char*, unsigned long); long write(int, const char*, unsigned long);')
        local go = ffi.new('char[1]')
        for _, piece in ipairs({'\5\0', '\0\0he', 'llo'}) do
          assert(ffi.C.read(readEnd, go, 1) == 1)
          assert(ffi.C.write(writeEnd, piece, #piece) == #piece)
        end
    )")));
    // The frame is a four-byte length, 5 with the low byte first, and then "hello". The first
    // piece holds half the length, the second the other half and "he", so after both of them
    // receive has to time out and keep what it has read.
    for (int piece = 0; piece < 2; ++piece) {
        // A bare byte without a frame, since the script takes it with read() and not with
        // receiveMessage().
        worker.sendBytes("g");
        EXPECT_THROW(worker.receive(50ms), parent::Timeout) << "after piece " << piece;
    }
    worker.sendBytes("g");
    EXPECT_EQ(worker.receive(), "hello");
    // The script has ended and its end of the pipe is closed, which receive reports as nullopt and
    // not as a time-out.
    EXPECT_EQ(worker.receive(), std::nullopt);
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

TEST(ParentLibrary, ASendThatTimesOutIsFinishedBeforeTheNextMessage)
{
    WorkerProcess worker(optionsFor(EXAMPLES_DIR "/echo.lua"));
    const std::string big(1 << 20, 'b');
    ::kill(worker.pid(), SIGSTOP);
    // The stopped worker reads nothing, so the pipe fills with the start of the 1 MiB frame and
    // the rest is still to be sent when the time runs out.
    EXPECT_THROW(worker.send(big, 50ms), parent::Timeout);
    ::kill(worker.pid(), SIGCONT);
    // The rest of the big frame has to go out first. Otherwise the header of "small" would be
    // taken for bytes of the big body, and the worker would lose its place in the stream.
    worker.send("small");
    EXPECT_EQ(worker.receive(), big);
    EXPECT_EQ(worker.receive(), "small");
    worker.closeInput();
    EXPECT_EQ(worker.receive(), std::nullopt);
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

TEST(ParentLibrary, OnlyThePipeEndsReachTheWorker)
{
    // Opened without close-on-exec, so only the library keeps it from the child.
    const parent::UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky);
    WorkerProcess worker(
        optionsFor(writeScript(std::string(findPipeEnds) + "sendMessage(table.concat(openEnds, ' '))")));
    // One word for each end found open. A further pipe end that got through would add a word, such
    // as "read read write".
    EXPECT_EQ(worker.receive(), "read write");
    worker.closeInput();
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

TEST(ParentLibrary, NoZombieOrStrayChildAfterAnException)
{
    // The first worker is still running when the exception is thrown, so it must be killed and
    // reaped; the second may have ended by itself by then and must still be reaped.
    for (const char* source : {"while true do end", ""}) {
        pid_t pid = 0;
        try {
            WorkerProcess worker(optionsFor(writeScript(source)));
            pid = worker.pid();
            // Thrown while the worker is in scope, so its destructor does the cleaning up as the
            // stack unwinds.
            throw std::runtime_error("the parent fails");
        } catch (const std::runtime_error&) {
        }
        ASSERT_GT(pid, 0);
        errno = 0;
        // A child still running would give 0 here and a zombie its pid; -1 with ECHILD means that
        // it has been reaped. errno is cleared before the call so that an old value cannot pass
        // the check.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << source;
        EXPECT_EQ(errno, ECHILD) << source << ": the worker is still a child";
        errno = 0;
        // Signal 0 delivers nothing and just asks whether the process exists. A zombie still
        // counts as existing, so ESRCH also shows that none is left.
        EXPECT_EQ(::kill(pid, 0), -1) << source;
        EXPECT_EQ(errno, ESRCH) << source << ": the worker still exists";
    }
}

TEST(ParentLibrary, SendingToAWorkerThatHasGoneGivesEpipeNotSigpipe)
{
    // SIGPIPE is at its default here: if the library let it through, the test
    // process would die.
    for (bool alreadyPending : {false, true}) {
        sigset_t sigpipe;
        sigemptyset(&sigpipe);
        sigaddset(&sigpipe, SIGPIPE);
        // In the second round the parent has a SIGPIPE of its own waiting, blocked so that it does
        // not end the process. The library must take away the signal its write causes without
        // taking this one.
        if (alreadyPending) {
            pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
            ::raise(SIGPIPE);
        }
        sigset_t maskBefore;
        pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);

        WorkerProcess worker(optionsFor(writeScript("")));
        // Once the worker has exited, the reading end of its input is closed, so the send below is
        // sure to fail with EPIPE.
        ASSERT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
        try {
            worker.send("anyone there?");
            ADD_FAILURE() << "the send succeeded";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::broken_pipe);
        }

        sigset_t maskAfter;
        pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
        // The thread's mask must come back as it was, whether SIGPIPE was blocked before the send
        // or not.
        EXPECT_EQ(sigismember(&maskAfter, SIGPIPE), sigismember(&maskBefore, SIGPIPE));
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), alreadyPending ? 1 : 0) << "the parent's own SIGPIPE is kept";
        if (alreadyPending) {
            const timespec now{};
            // Takes the pending SIGPIPE off before it is unblocked; it would otherwise be
            // delivered at once and end the test process. The zero time-out makes the call return
            // without waiting.
            sigtimedwait(&sigpipe, nullptr, &now);
            pthread_sigmask(SIG_UNBLOCK, &sigpipe, nullptr);
        }
    }
}

// The kernel sends SIGPIPE even for a write that succeeds in part: the reader
// went away while the write waited for room. The write gives its count, and
// the SIGPIPE must not reach the process (at its default here, it would end
// the test).
TEST(ParentLibrary, AReaderGoneInTheMiddleOfAWriteRaisesNoSigpipe)
{
    parent::Pipe pipe = parent::makePipe(); // both ends block
    // Far more than a pipe holds by default, so the write has to block for a reader that closes
    // its end without reading a byte.
    std::string bytes(1 << 20, 'x');
    iovec part{bytes.data(), bytes.size()};
    std::jthread reader([&pipe] {
        std::this_thread::sleep_for(100ms); // the write has filled the pipe and waits
        pipe.readEnd.reset();
    });
    const ssize_t written = parent::writeWithoutSigpipe(pipe.writeEnd.get(), &part, 1);
    reader.join();
    // A count between nothing and everything shows that the write was cut off midway, which is the
    // case meant here, and did not fail from the start with EPIPE.
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<ssize_t>(bytes.size()));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ParentLibrary, MessagesOfAnySizeTravelWholeBothWays)
{
    WorkerProcess worker(optionsFor(EXAMPLES_DIR "/echo.lua"));
    // Besides an empty message and a single byte, the sizes lie just around 65536, the default
    // capacity of a Linux pipe, and well above it at 3 MiB, where a frame needs many reads and
    // writes.
    for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u << 20}) {
        std::string message(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // The values run through all 256 bytes before they repeat, zero and newline included,
            // so lost, repeated or shifted bytes show up. At i = 37, for example, 259 wraps to 3.
            message[i] = static_cast<char>(i * 7);
        }
        worker.send(message);
        EXPECT_EQ(worker.receive(), message) << size << " bytes";
    }
    worker.closeInput();
    EXPECT_EQ(worker.receive(), std::nullopt);
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

TEST(ParentLibrary, APollLoopMovesMessagesWithoutWaiting)
{
    WorkerProcess worker(optionsFor(EXAMPLES_DIR "/echo.lua"));
    const std::vector<std::string> messages{"one", std::string(200000, '2'), "three"};
    for (const std::string& message : messages) {
        // Posting does not wait, though the second message is larger than a pipe's default
        // capacity; flush then sends the messages bit by bit as the worker makes room.
        worker.post(message);
    }
    std::vector<std::string> received;
    bool allSent = worker.flush();
    while (received.size() < messages.size()) {
        // POLLOUT is asked for just while something is left to send. A pipe with room is ready for
        // writing all the time, so asking regardless would make poll return at once and the loop
        // spin.
        pollfd fds[]
            = {{worker.fromWorkerFd(), POLLIN, 0}, {worker.toWorkerFd(), static_cast<short>(allSent ? 0 : POLLOUT), 0}};
        ASSERT_GT(::poll(fds, 2, 10000), 0) << "the worker went quiet";
        allSent = worker.flush();
        // Takes out all the messages that are complete, since one wake-up can bring several. One
        // left in the library's buffer would not make poll return again.
        while (auto message = worker.tryReceive()) {
            received.push_back(*message);
        }
    }
    EXPECT_EQ(received, messages);
    // Having no more messages is not the end of the output: that is known after a receive has met
    // the end of the pipe, as it does below once the input is closed.
    EXPECT_FALSE(worker.outputEnded());
    worker.closeInput();
    EXPECT_EQ(worker.receive(), std::nullopt);
    EXPECT_TRUE(worker.outputEnded());
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

TEST(FrameDecoder, CutsAStreamIntoFramesHoweverItIsSplit)
{
    // The length 9 is given because the header's zero bytes would otherwise end the literal after
    // "\5".
    EXPECT_EQ(parent::encodeFrame("hello"), std::string("\5\0\0\0hello", 9));
    // An empty body is a frame of a header alone, and must come out as an empty string and not as
    // nullopt. The zero byte after the 70000 others must not cut the body short.
    const std::vector<std::string> bodies{"", "one", std::string(70000, 'x') + '\0', "last"};
    std::string stream;
    for (const std::string& body : bodies) {
        stream += parent::encodeFrame(body);
    }
    // Pieces of 1 and 3 bytes split the header, 4 is exactly a header, 5 a header and one byte
    // more, and the last size gives the decoder all the frames in one append.
    for (std::size_t piece :
        {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{4096}, stream.size()}) {
        parent::FrameDecoder decoder;
        std::vector<std::string> decoded;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            // substr stops at the end of the stream, so the last piece may be shorter than the
            // others.
            decoder.append(std::string_view(stream).substr(at, piece));
            while (auto body = decoder.next()) {
                decoded.push_back(*body);
            }
        }
        EXPECT_EQ(decoded, bodies) << "pieces of " << piece;
        EXPECT_TRUE(decoder.empty());
    }

    parent::FrameDecoder cut;
    // Five bytes of the second frame are its header, which promises 3 bytes, and the "c".
    cut.append(parent::encodeFrame("whole") + parent::encodeFrame("cut").substr(0, 5));
    EXPECT_EQ(cut.next(), "whole");
    EXPECT_EQ(cut.next(), std::nullopt);
    // This is how a stream that breaks off inside a frame is told from one that ends between
    // frames: next() gives nullopt for both, but empty() is false for the first.
    EXPECT_FALSE(cut.empty());
}

} // namespace
} // namespace worker::testing
