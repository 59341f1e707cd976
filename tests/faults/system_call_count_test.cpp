// The cost of a message in system calls, counted by the fault shim inside the
// real worker.

#include "frames/frame_decoder.h"
#include "preloaded_faults.h"
#include "support.h"
#include "wrapped_worker.h"

#include <gtest/gtest.h>

namespace worker::testing {
namespace {

TEST(SystemCalls, AnEchoOfAFrameWhollyInThePipeCostsTwoReadsAndOneWritev)
{
    const std::vector<std::string> messages
        = {"x", "hello", std::string(4096, 'a'), std::string(65536, 'b'), std::string(900000, 'c'), ""};
    WrappedWorkerOptions options;
    const std::string counts = writeScript(""); // a file of its own, for the shim's counts
    options.wrapper = preloadingFaults("", counts);
    options.script = writeScript("local message = receiveMessage()\n"
                                 "while message do sendMessage(message) message = receiveMessage() end\n");
    for (const std::string& message : messages) {
        options.waiting += parent::encodeFrame(message);
    }
    options.inputClosed = true;
    options.inboundPipeSize = 1 << 20;
    WrappedWorker worker(options);
    for (const std::string& message : messages) {
        EXPECT_EQ(worker.receive(), message);
    }
    EXPECT_EQ(worker.receive(), std::nullopt);
    EXPECT_EQ(worker.waitForExit(), exitWith(ExitStatus::Finished));
    // Two reads for each frame with a body, one for the empty frame, one for
    // end of file.
    EXPECT_EQ(readFile(counts), "read 12 write 0 writev 6");
}

} // namespace
} // namespace worker::testing
