// The channel under short, interrupted and would-block reads and writes, made
// by the fault shim inside the real worker, on real pipes.

#include "case_names.h"
#include "frames/frame_decoder.h"
#include "preloaded_faults.h"
#include "support.h"
#include "wrapped_worker.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace worker::testing {
namespace {

// What each receiveMessage() gave the script, in turn: the message, "nil",
// or "error: " and the error's text.
std::string receivingScript(std::size_t calls)
{
    // tostring turns a nil result into "nil", and every Lua string counts as true, even an empty
    // one, so the `or` branch is reached only when pcall failed. The results travel in one
    // message, so a fault-free run of three calls sends "abcdef | second | nil".
    return "local seen = {}\n"
           "for i = 1, "
        + std::to_string(calls)
        + " do\n"
          "  local ok, message = pcall(receiveMessage)\n"
          "  seen[i] = ok and tostring(message) or 'error: ' .. message\n"
          "end\n"
          "sendMessage(table.concat(seen, ' | '))\n";
}

// Sends each message, sending it again after an error; then the errors.
constexpr const char* sendingScript = "local errors = {}\n"
                                      "for _, message in ipairs({'first message', '', 'third'}) do\n"
                                      "  while true do\n"
                                      "    local ok, e = pcall(sendMessage, message)\n"
                                      "    if ok then break end\n"
                                      "    errors[#errors + 1] = e\n"
                                      "  end\n"
                                      "end\n"
                                      "sendMessage(table.concat(errors, ' | '))\n";

// The script puts "error: " before the caught text, so this must match both parts exactly.
constexpr const char* interrupted = "error: Interrupted system call";

struct ReadFaultCase {
    const char* name;
    const char* faults;
    bool nonBlocking;
    // The test counts the bars in this text to decide how many times the script receives, so each
    // call needs its own place and no result may contain a bar.
    std::string seen;
    // GoogleTest prints a parameter through this operator, so a failing case shows its name.
    friend std::ostream& operator<<(std::ostream& out, const ReadFaultCase& c) { return out << c.name; }
};

class ReadFaults : public ::testing::TestWithParam<ReadFaultCase> {};

// Read 1 takes the first header, 2 its body, 3 and 4 the second frame, and 5
// finds end of file; a fault shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(InjectedFaults, ReadFaults,
    ::testing::Values(ReadFaultCase{"no fault", "", false, "abcdef | second | nil"},
        ReadFaultCase{"every read one byte", "read 1+ short 1", false, "abcdef | second | nil"},
        ReadFaultCase{"every read three bytes, non-blocking", "read 1+ short 3", true, "abcdef | second | nil"},
        ReadFaultCase{
            "EINTR before a frame", "read 1 eintr", false, std::string(interrupted) + " | abcdef | second | nil"},
        ReadFaultCase{"EINTR inside a header", "read 1 short 2; read 2 eintr", false,
            std::string(interrupted) + " | abcdef | second | nil"},
        ReadFaultCase{
            "EINTR after a header", "read 2 eintr", false, std::string(interrupted) + " | abcdef | second | nil"},
        ReadFaultCase{"EINTR inside a body", "read 2 short 3; read 3 eintr", false,
            std::string(interrupted) + " | abcdef | second | nil"},
        ReadFaultCase{"EINTR twice in one frame", "read 1 short 1; read 2 eintr; read 3 short 4; read 4 eintr", false,
            std::string(interrupted) + " | " + interrupted + " | abcdef | second | nil"},
        ReadFaultCase{"EINTR before the second frame", "read 3 eintr", false,
            std::string("abcdef | ") + interrupted + " | second | nil"},
        ReadFaultCase{
            "EINTR at end of file", "read 5 eintr", false, std::string("abcdef | second | ") + interrupted + " | nil"},
        ReadFaultCase{"EAGAIN inside a body", "read 2 short 2; read 3 eagain", true, "nil | abcdef | second | nil"},
        ReadFaultCase{"EAGAIN then EINTR inside a body", "read 2 short 1; read 3 eagain; read 4 eintr", true,
            std::string("nil | ") + interrupted + " | abcdef | second | nil"}),
    ByCaseName());

// A call that fails or would block takes one place in the text, and the frame it had begun must
// come whole from a later call. With "read 2 short 3; read 3 eintr", the first call has the header
// and "abc" when it fails; the second must still return "abcdef", which it could not if those
// bytes were dropped.
TEST_P(ReadFaults, CutShortAreUnseenAndFailedOnesKeepThePartialFrame)
{
    const ReadFaultCase& c = GetParam();
    WrappedWorkerOptions options;
    options.wrapper = preloadingFaults(c.faults);
    // Two bars in "abcdef | second | nil" give three calls; an expected EINTR adds a bar and so
    // one more call.
    options.script = writeScript(receivingScript(std::count(c.seen.begin(), c.seen.end(), '|') + 1));
    // Both frames and the end of file are in place before the worker starts. No read then depends
    // on the test's timing, so the read numbers in the plan hold and EAGAIN can come only from the
    // shim.
    options.waiting = parent::encodeFrame("abcdef") + parent::encodeFrame("second");
    options.inputClosed = true;
    options.nonBlockingInbound = c.nonBlocking;
    WrappedWorker worker(options);
    EXPECT_EQ(worker.receive(), c.seen);
    EXPECT_EQ(worker.receive(), std::nullopt);
    EXPECT_EQ(worker.waitForExit(), exitWith(ExitStatus::Finished));
}

struct WriteFaultCase {
    const char* name;
    const char* faults;
    bool nonBlocking;
    // The texts raised by failed sends, joined by bars. A fault is expected here only if it
    // strikes before the frame's first byte is out.
    const char* errors;
    friend std::ostream& operator<<(std::ostream& out, const WriteFaultCase& c) { return out << c.name; }
};

class WriteFaults : public ::testing::TestWithParam<WriteFaultCase> {};

// Each writev is one frame's first try unless a fault cut it short.
INSTANTIATE_TEST_SUITE_P(InjectedFaults, WriteFaults,
    ::testing::Values(WriteFaultCase{"no fault", "", false, ""},
        WriteFaultCase{"every write one byte", "writev 1+ short 1", false, ""},
        WriteFaultCase{"every write three bytes, non-blocking", "writev 1+ short 3", true, ""},
        WriteFaultCase{"EAGAIN with nothing out", "writev 1 eagain", true, "Resource temporarily unavailable"},
        WriteFaultCase{"EINTR with nothing out", "writev 2 eintr", false, "Interrupted system call"},
        WriteFaultCase{"EAGAIN inside a header", "writev 1 short 2; writev 2 eagain", true, ""},
        WriteFaultCase{"EAGAIN twice after a header", "writev 1 short 4; writev 2 eagain; writev 3 eagain", true, ""},
        WriteFaultCase{"EINTR inside a body", "writev 1 short 7; writev 2 eintr", false, ""},
        WriteFaultCase{"EAGAIN with nothing out, then inside the frame",
            "writev 1 eagain; writev 2 short 5; writev 3 eagain", true, "Resource temporarily unavailable"}),
    ByCaseName());

// Once part of a frame is out, the send must finish it rather than raise, or the script's retry
// would start a new frame inside the old one. With "writev 1 eagain; writev 2 short 5; writev 3
// eagain", the first try raises and is repeated; the second puts out the header and one body byte,
// so the next EAGAIN stays unseen and one error is listed.
TEST_P(WriteFaults, CutShortAreFinishedAndFailedOnesSendNothing)
{
    const WriteFaultCase& c = GetParam();
    WrappedWorkerOptions options;
    options.wrapper = preloadingFaults(c.faults);
    options.script = writeScript(sendingScript);
    options.inputClosed = true;
    options.nonBlockingOutbound = c.nonBlocking;
    WrappedWorker worker(options);
    // The errors come last, as an empty message when no send failed. A message delivered twice by
    // a retry would push the later ones out of place.
    for (const char* message : {"first message", "", "third", c.errors}) {
        EXPECT_EQ(worker.receive(), message);
    }
    EXPECT_EQ(worker.receive(), std::nullopt);
    EXPECT_EQ(worker.waitForExit(), exitWith(ExitStatus::Finished));
}

TEST(InjectedFaults, FramesLargerThanThePipeEchoWholeThroughShortReadsAndWrites)
{
    std::string large(300000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // The product alone repeats every 256 bytes; the quotient shifts it, so byte 0 is 0 but
        // byte 256 is 1. A piece of 1000 or 999 bytes lost, repeated or misplaced therefore shows.
        large[i] = static_cast<char>(i * 7 + i / 251);
    }
    const std::string messages[] = {large, "", "tail"};
    WrappedWorkerOptions options;
    options.wrapper = preloadingFaults("read 1+ short 1000; writev 1+ short 999");
    // An empty string is true in Lua, so the empty message is echoed and only the nil at end of
    // file stops the loop.
    options.script = writeScript("local message = receiveMessage()\n"
                                 "while message do sendMessage(message) message = receiveMessage() end\n");
    WrappedWorker worker(options);
    // Sending on another thread lets the test drain the echoes meanwhile. Declared after the
    // worker and the messages it refers to, the thread is joined before they are destroyed.
    const std::jthread sender = sendingInBackground([&] {
        for (const std::string& message : messages) {
            worker.sendBytes(parent::encodeFrame(message));
        }
        worker.closeInput();
    });
    for (const std::string& message : messages) {
        EXPECT_EQ(worker.receive(), message);
    }
    EXPECT_EQ(worker.receive(), std::nullopt);
    EXPECT_EQ(worker.waitForExit(), exitWith(ExitStatus::Finished));
}

} // namespace
} // namespace worker::testing
