// The message channel through the real worker: frames both ways, however the
// pipes deliver them, on blocking and non-blocking ends.

#include "case_names.h"
#include "frames/frame_decoder.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace worker::testing {
namespace {

// Nil ends the loop, so on a blocking inbound end the worker runs until the test closes its input.
// On a non-blocking end nil also means that nothing is waiting, and this script would stop early.
constexpr const char* echoScript = "while true do\n"
                                   "  local message = receiveMessage()\n"
                                   "  if message == nil then break end\n"
                                   "  sendMessage(message)\n"
                                   "end\n";

// Gives 259 bytes: the values 0 to 255 once each, then three zeros. A zero at the front and zeros
// at the tail show up code that treats a message as a C string or trims it.
std::string allByteValues()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
    }
    return bytes + std::string(3, '\0');
}

// A line-by-line go signal from the test to the script, over a FIFO that the
// script reads with io.read: lets the test act between two of the script's
// calls without relying on timing.
class GoSignal {
public:
    // The process id keeps test processes apart and the counter keeps signals within one process
    // apart.
    GoSignal()
        : path_(::testing::TempDir() + "go-" + std::to_string(::getpid()) + "-" + std::to_string(count_++))
    {
        // mkfifo fails if the path exists, so a leftover file ends in an exception, not in a FIFO
        // shared by accident.
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        // Read-write, so neither side's open blocks.
        fd_ = parent::UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    }
    // Removes only the name. The script opens the FIFO by that name, so a signal has to outlive
    // the worker's start; the tests declare it before the worker.
    ~GoSignal() { ::unlink(path_.c_str()); }

    // Lua that defines go() to wait for the next signal.
    std::string luaDefinition() const
    {
        // The path goes into a single-quoted Lua string as it is, so the temporary directory's
        // name must hold no quote or backslash.
        return "local signal = io.open('" + path_
            + "', 'r')\n"
              "local function go() assert(signal:read('*l') == 'go') end\n";
    }

    // Signals queue up in the FIFO, one line for each call, so the test may call this before the
    // script has reached its wait.
    void go() { writeAll(fd_.get(), "go\n", 1s); }

private:
    static inline int count_ = 0;
    std::string path_;
    // While this is open the FIFO has a writer, so a script that reads too early waits and does
    // not see end of file.
    parent::UniqueFd fd_;
};

TEST(Channel, MessagesRoundTripByteForByte)
{
    parent::WorkerProcess worker(optionsFor(writeScript(echoScript)));
    // The sizes run from an empty frame to 16 MiB, which is far more than a pipe holds by default,
    // so both sides have to cope with partial reads and writes.
    const std::string messages[]
        = {"", "hello", allByteValues(), std::string(1, '\0'), std::string(100000, 'x'), std::string(16 << 20, '\xA5')};
    for (const std::string& message : messages) {
        // Sending on a second thread lets receive drain the echo meanwhile, so that a full pipe
        // cannot stall the two sides. The thread borrows the message and the worker, hence the
        // join before the next round.
        std::thread sender([&] { worker.send(message); });
        EXPECT_EQ(worker.receive(), message) << "message of " << message.size() << " bytes";
        sender.join();
    }
    // End of input makes the echo script's receiveMessage return nil; the script then finishes,
    // and its closed output is what receive reports as nullopt.
    worker.closeInput();
    EXPECT_EQ(worker.receive(), std::nullopt);
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

TEST(Channel, SentFramesCarryTheLengthInHostOrder)
{
    parent::WorkerProcess worker(optionsFor(writeScript("sendMessage('hello') sendMessage('')")));
    // Reads the raw descriptor, since receive would strip the headers. Thirteen bytes are 4 + 5
    // for 'hello' and 4 + 0 for the empty message, with the lengths as a little-endian host stores
    // them. The explicit size keeps the zeros in the expected string.
    EXPECT_EQ(readUpTo(worker.fromWorkerFd(), 13, 10s), std::string("\5\0\0\0hello\0\0\0\0", 13));
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

TEST(Channel, SendMessageConvertsItsArgumentLikeAString)
{
    // A missing argument, nil, a table and a boolean are each sent as an empty message, numbers as
    // their text, and a second argument is dropped.
    parent::WorkerProcess worker(
        optionsFor(writeScript("sendMessage() sendMessage(nil) sendMessage({}) sendMessage(true)"
                               " sendMessage(12) sendMessage(0.5) sendMessage('first', 'second')"
                               " receiveMessage('ignored', 1) sendMessage('after')")));
    for (const char* expected : {"", "", "", "", "12", "0.5", "first"}) {
        EXPECT_EQ(worker.receive(), expected);
    }
    // An empty message is still a message: it releases the script from receiveMessage, and 'after'
    // follows.
    worker.send("");
    EXPECT_EQ(worker.receive(), "after");
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

// The same test on a blocking and on a non-blocking inbound end (the
// parameter: whether it is non-blocking).
class InboundMode : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Channel, InboundMode, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& mode) { return mode.param ? "NonBlocking" : "Blocking"; });

TEST_P(InboundMode, FramesWrittenInPiecesWithPausesArriveWhole)
{
    // Skipping nil lets one script serve both modes, because a non-blocking end returns nil
    // between the pieces. The message 'last' ends the loop, so the input is never closed here.
    auto options = optionsFor(writeScript("while true do local m = receiveMessage()"
                                          " if m then sendMessage(m) if m == 'last' then break end end end"));
    options.nonBlockingInbound = GetParam();
    parent::WorkerProcess worker(options);
    const std::string body = allByteValues() + std::string(200000, 'y');
    // The body has 259 + 200000 = 200259 bytes, so its frame ends at 200263 and the stream at
    // 200271. The cut two bytes before the end splits 'last' into 'la' and 'st'.
    const std::string stream = parent::encodeFrame(body) + parent::encodeFrame("last");
    // Cuts inside the first header, inside the body, and between frames.
    const std::size_t cuts[] = {1, 3, 4, 100, 70000, 4 + body.size(), stream.size() - 2, stream.size()};
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        worker.sendBytes(std::string_view(stream).substr(from, cut - from));
        from = cut;
        // Gives the worker time to read each piece by itself; without the pause several pieces
        // could arrive as one.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(worker.receive(), body);
    EXPECT_EQ(worker.receive(), "last");
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

TEST(Channel, NonBlockingInboundKeepsAPartialFrameUntilItIsWhole)
{
    GoSignal signal;
    // The first report runs at once, the next three each wait for a signal, and the fifth follows
    // the fourth directly.
    auto options = optionsFor(writeScript(signal.luaDefinition()
        + "local function report() sendMessage(tostring(receiveMessage())) end\n"
          "report() go() report() go() report() go() report() report()\n"));
    options.nonBlockingInbound = true;
    parent::WorkerProcess worker(options);
    EXPECT_EQ(worker.receive(), "nil"); // nothing waiting

    // The bytes must be in the pipe before the signal, so that the second call surely meets a
    // header promising six bytes with only two behind it.
    worker.sendBytes(headerOf(6) + "ab");
    signal.go();
    EXPECT_EQ(worker.receive(), "nil"); // a partial frame

    // Completes the first frame and brings two of the next header's four bytes, which must survive
    // the call that returns 'abcdef'.
    worker.sendBytes("cdef" + parent::encodeFrame("next").substr(0, 2));
    signal.go();
    EXPECT_EQ(worker.receive(), "abcdef");

    worker.sendBytes(parent::encodeFrame("next").substr(2));
    signal.go();
    EXPECT_EQ(worker.receive(), "next");
    EXPECT_EQ(worker.receive(), "nil");
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

// The expected text is the results of three receiveMessage calls, joined by spaces.
struct EndOfFileCase {
    const char* name;
    std::string stream;
    const char* expected;
    friend std::ostream& operator<<(std::ostream& out, const EndOfFileCase& c) { return out << c.name; }
};

class EndOfFile : public ::testing::TestWithParam<EndOfFileCase> {};

INSTANTIATE_TEST_SUITE_P(Channel, EndOfFile,
    ::testing::Values(EndOfFileCase{"at a boundary", parent::encodeFrame("one"), "one nil nil"},
        EndOfFileCase{"inside a header", parent::encodeFrame("one") + std::string("\3\0", 2), "one nil nil"},
        EndOfFileCase{"inside a body", parent::encodeFrame("one") + headerOf(10) + "abc", "one nil nil"},
        EndOfFileCase{"right after a header", headerOf(5), "nil nil nil"}),
    ByCaseName());

TEST_P(EndOfFile, GivesNilAtABoundaryAndACutFrameNeverArrives)
{
    // Three calls show that nil repeats once the input has ended. table.concat takes no nil, hence
    // the tostring.
    parent::WorkerProcess worker(
        optionsFor(writeScript("local seen = {} for i = 1, 3 do seen[i] = tostring(receiveMessage()) end"
                               " sendMessage(table.concat(seen, ' '))")));
    worker.sendBytes(GetParam().stream);
    worker.closeInput();
    EXPECT_EQ(worker.receive(), GetParam().expected);
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

// At end of input receiveMessage says so with a second value, so that a
// polling script can tell that its parent is gone from nothing having come.
TEST_P(InboundMode, EndOfInputGivesNilAndClosed)
{
    const bool nonBlocking = GetParam();
    GoSignal signal;
    // select('#') counts the returned values, which tells a lone nil ('1 nil nil') from nil with a
    // reason ('2 nil closed').
    auto options = optionsFor(writeScript(signal.luaDefinition()
        + "local function show(...)\n"
          "  local message, reason = ...\n"
          "  sendMessage(select('#', ...) .. ' ' .. tostring(message) .. ' ' .. tostring(reason))\n"
          "end\n"
          "local function report() show(receiveMessage()) end\n"
          "report() go() report() report() go() report() report()\n"));
    options.nonBlockingInbound = nonBlocking;
    parent::WorkerProcess worker(options);
    // A blocking first call would wait for ever on an empty pipe, so that mode needs a message
    // before its first report.
    if (nonBlocking) {
        EXPECT_EQ(worker.receive(), "1 nil nil") << "nothing waiting";
    } else {
        worker.send("first");
        EXPECT_EQ(worker.receive(), "1 first nil");
    }
    // One whole frame, then three bytes of a body of ten. The two reports after the signal take
    // one each.
    worker.sendBytes(parent::encodeFrame("second") + headerOf(10) + "abc");
    signal.go();
    EXPECT_EQ(worker.receive(), "1 second nil");
    if (nonBlocking) {
        EXPECT_EQ(worker.receive(), "1 nil nil") << "a partial frame";
    } else {
        // The blocking call is waiting inside this frame; seven more bytes make up the ten. In the
        // other mode the frame stays cut, and the close below must still be reported.
        worker.sendBytes("defghij");
        EXPECT_EQ(worker.receive(), "1 abcdefghij nil");
    }
    // Closing comes before the signal, or a non-blocking call could still find the input open and
    // return nil alone.
    worker.closeInput();
    signal.go();
    EXPECT_EQ(worker.receive(), "2 nil closed");
    EXPECT_EQ(worker.receive(), "2 nil closed") << "and on every call after";
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

TEST(Channel, MemoryFollowsTheBytesThatArriveNotTheClaimedLength)
{
    parent::WorkerProcess worker(optionsFor(writeScript("assert(receiveMessage() == nil)" + reportPeakMemory)));
    // The header claims 1 GiB but 2 MiB arrive. The limit of 64 MiB leaves room for the worker
    // itself and would be broken by filling a buffer of the claimed size.
    worker.sendBytes(headerOf(1u << 30) + std::string(2 << 20, 'z'));
    worker.closeInput();
    const auto peakKiB = worker.receive();
    ASSERT_TRUE(peakKiB);
    EXPECT_LT(std::stol(*peakKiB), 64 * 1024) << "peak resident memory in KiB";
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

TEST(Channel, NonBlockingOutboundSendsWholeFramesOrNothing)
{
    auto options
        = optionsFor(writeScript("local small, sent = string.rep('s', 1000), 0\n"
                                 "local ok, e = true\n"
                                 "while ok do ok, e = pcall(sendMessage, small) if ok then sent = sent + 1 end end\n"
                                 "local big = string.rep('B', 300000)\n"
                                 "while not pcall(sendMessage, big) do end\n"
                                 "sendMessage(sent .. ' ' .. e)\n"));
    options.nonBlockingOutbound = true;
    // A small frame takes 4 + 1000 bytes, so 4096 bytes hold four of them (4016) and not a fifth.
    options.outboundPipeSize = 4096;
    parent::WorkerProcess worker(options);
    std::this_thread::sleep_for(200ms); // let the pipe fill and stay full

    int small = 0;
    std::optional<std::string> message;
    // A refused send that left part of a frame behind would shift all later headers, so the
    // matching count and the intact big message show that nothing was left.
    while ((message = worker.receive()) && *message == std::string(1000, 's')) {
        ++small;
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, std::string(300000, 'B'));
    EXPECT_EQ(worker.receive(), std::to_string(small) + " Resource temporarily unavailable");
    EXPECT_GT(small, 0);
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

TEST(Channel, ClosedOutboundPipeGivesEpipeOrSigpipe)
{
    for (bool ignoreSigpipe : {true, false}) {
        // The script waits for a message first, so the pipe is surely closed when it sends. With
        // SIGPIPE ignored the send raises an error that pcall catches; otherwise the signal ends
        // the worker.
        auto options = optionsFor(writeScript("receiveMessage() local ok, e = pcall(sendMessage, 'x')"
                                              " assert(not ok and e == 'Broken pipe', e)"));
        options.ignoreSigpipe = ignoreSigpipe;
        parent::WorkerProcess worker(options);
        worker.closeOutput();
        worker.send("go");
        EXPECT_EQ(waitForExit(worker), ignoreSigpipe ? exitWith(ExitStatus::Finished) : ExitResult::signaled(SIGPIPE));
    }
}

// Comparing the whole error value shows that no script name or line number is put before the
// system's text. The last receiveMessage stands outside pcall, so its error ends the run with
// RunFailed.
TEST(Channel, FailedCallsRaiseTheSystemsTextAlone)
{
    // Descriptor 900 is not open in the worker.
    const std::string script
        = writeScript("local ok, e = pcall(receiveMessage) assert(not ok and e == 'Bad file descriptor', e)"
                      " ok, e = pcall(sendMessage, 'x') assert(not ok and e == 'Bad file descriptor', e)"
                      " receiveMessage()");
    auto child = parent::ChildProcess::spawn({WORKER_BINARY, "900", "900", script}, {});
    EXPECT_EQ(child.wait(10s), exitWith(ExitStatus::RunFailed));
}

TEST(Channel, DescriptorArgumentsAreParsedLikeStrtol)
{
    parent::Launch launch;
    // With descriptors 5 and 6 the arguments read '  +5' and '6x': leading blanks and a plus sign
    // are accepted, and what follows the digits is ignored.
    launch.commandLine = [script = writeScript(echoScript)](int readFd, int writeFd) {
        return std::vector<std::string>{
            WORKER_BINARY, "  +" + std::to_string(readFd), std::to_string(writeFd) + "x", script};
    };
    launch.queuedInput = parent::encodeFrame("through");
    // Without end of input the echo script would wait for another message after 'through' and
    // never exit.
    launch.closeInput = true;
    parent::Launched worker = parent::launch(launch);
    EXPECT_EQ(readFrame(worker.output.get(), 10s), "through");
    EXPECT_EQ(worker.process.wait(10s), exitWith(ExitStatus::Finished));
}

} // namespace
} // namespace worker::testing
