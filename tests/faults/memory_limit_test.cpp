// Receiving a frame that memory cannot hold, with the worker started under a
// low RLIMIT_AS through `sh -c 'ulimit -v'`.

#include "support.h"
#include "wrapped_worker.h"
#include "frames/frame_decoder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fstream>

namespace worker::testing {
namespace {

// None of these can run under AddressSanitizer: its shadow memory takes
// terabytes of address space, more than any RLIMIT_AS leaves.
#if !defined(__SANITIZE_ADDRESS__)

constexpr std::size_t mebibyte = 1 << 20;

// The first receive's error (or "received" and the length), then the next
// message, so the parent sees both.
constexpr const char* receivingScript = "local ok, message = pcall(receiveMessage)\n"
                                        "sendMessage(ok and ('received ' .. #message) or message)\n"
                                        "sendMessage(receiveMessage())\n";

// Sends a frame of `length` bytes, then the frame "after".
void sendLargeFrameThenAnother(WrappedWorker& worker, std::uint32_t length)
{
    worker.sendBytes(headerOf(length));
    const std::string chunk(mebibyte, 'm');
    for (std::uint32_t left = length; left > 0;) {
        const std::uint32_t piece = std::min<std::uint32_t>(left, chunk.size());
        worker.sendBytes(std::string_view(chunk).substr(0, piece));
        left -= piece;
    }
    worker.sendBytes(parent::encodeFrame("after"));
}

// What receiving a frame of `length` bytes gives the script of a worker
// started through `wrapper`; the next message must arrive whole all the same.
std::string receiveUnderLimit(const std::vector<std::string>& wrapper, std::uint32_t length)
{
    WrappedWorkerOptions options;
    options.wrapper = wrapper;
    options.script = writeScript(receivingScript);
    WrappedWorker worker(options);
    const std::jthread sender = sendingInBackground([&] { sendLargeFrameThenAnother(worker, length); });
    const std::optional<std::string> first = worker.receive();
    EXPECT_EQ(worker.receive(), "after") << "the frame after the one too large for memory";
    EXPECT_EQ(worker.waitForExit(), exitWith(ExitStatus::Finished));
    return first.value_or("no message");
}

// The worker's address space once it waits for its first message.
std::size_t startedSize()
{
    WrappedWorkerOptions options;
    options.script = writeScript("sendMessage('ready') receiveMessage()");
    WrappedWorker worker(options);
    EXPECT_EQ(worker.receive(), "ready");
    std::ifstream status("/proc/" + std::to_string(worker.pid()) + "/status");
    std::string line;
    std::size_t kib = 0;
    while (std::getline(status, line)) {
        if (line.starts_with("VmSize:")) {
            kib = std::stoul(line.substr(7));
        }
    }
    worker.closeInput();
    EXPECT_EQ(worker.waitForExit(), exitWith(ExitStatus::Finished));
    return kib * 1024;
}

// Room for the body buffer to grow to 128 MiB, but not for a Lua string of
// it besides, nor for a 256 MiB buffer.
std::vector<std::string> limitedAddressSpace()
{
    const std::size_t limit = startedSize() + 224 * mebibyte;
    return {"/bin/sh", "-c", "ulimit -v " + std::to_string(limit / 1024) + " && exec \"$@\"", "sh"};
}

TEST(MemoryLimit, AFrameTheBodyBufferCannotHoldIsDiscardedWithACatchableError)
{
    EXPECT_EQ(receiveUnderLimit(limitedAddressSpace(), 256 * mebibyte + 1), "std::bad_alloc");
}

TEST(MemoryLimit, AFrameHeldButTooLargeForALuaStringGivesLuasMemoryError)
{
    EXPECT_EQ(receiveUnderLimit(limitedAddressSpace(), 128 * mebibyte), "not enough memory");
}

// Memory can run out before the script runs, while the state is made and the
// libraries opened: the worker aborts then, as it must, but without a word.
// Which limits fall there depends on the system's libraries, so the test
// tries them all, from where the worker cannot even be loaded up to where
// it runs.
TEST(MemoryLimit, RunningOutWhileSettingUpAbortsWithoutAWord)
{
    const std::string script = writeScript("");
    int aborts = 0;
    for (std::size_t kib = 1024; kib <= 64 * 1024; kib += 32) {
        const CommandResult run = runCommand(
            {"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$@\"", "sh", WORKER_BINARY, "0", "1",
             script},
            "");
        if (run.exit == exitWith(ExitStatus::Finished)) {
            break;
        }
        if (run.exit == ExitResult::signaled(SIGABRT)) {
            ++aborts;
            EXPECT_EQ(run.errors, "") << "under " << kib << " KiB";
        }
    }
    EXPECT_GT(aborts, 0) << "no limit made the worker abort while setting up";
}
#endif

} // namespace
} // namespace worker::testing
