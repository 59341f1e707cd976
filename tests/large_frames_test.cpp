// Frames of many MiB through the real worker: the memory it holds for them,
// the pages their strings take, and the frame too large for a Lua string.
// Most tests move hundreds of MiB or GiBs, so they take seconds.

#include "case_names.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <unistd.h>

namespace worker::testing {
namespace {

struct LargeFramesCase {
    const char* name;
    std::size_t size;
    int frames;
    friend std::ostream& operator<<(std::ostream& out, const LargeFramesCase& c) { return out << c.name; }
};

class LargeFrames : public ::testing::TestWithParam<LargeFramesCase> {};

// Past 16 MiB the body buffer is not kept from one frame to the next.
INSTANTIATE_TEST_SUITE_P(Channel, LargeFrames,
    ::testing::Values(LargeFramesCase{"12 of 16 MiB", 16 << 20, 12},
        LargeFramesCase{"40 of 16 MiB and a byte", (16 << 20) + 1, 40}, LargeFramesCase{"8 of 64 MiB", 64 << 20, 8}),
    ByCaseName());

TEST_P(LargeFrames, DoNotPileUpInMemory)
{
    const LargeFramesCase& c = GetParam();
    parent::WorkerProcess worker(optionsFor(writeScript(
        "while true do local m = receiveMessage() if not m then break end sendMessage(#m) end" + reportPeakMemory)));
    std::string body(c.size, 'm');
    for (int i = 0; i < c.frames; ++i) {
        body[0] = static_cast<char>('a' + i % 26); // a new string every time
        worker.send(body);
        EXPECT_EQ(worker.receive(), std::to_string(body.size()));
    }
    worker.closeInput();
    const auto peakKiB = worker.receive();
    ASSERT_TRUE(peakKiB);
    // The buffer and a string or two of the frame's size are live at a time,
    // beside what the worker takes for itself.
    EXPECT_LT(std::stol(*peakKiB), static_cast<long>((3 * c.size + (40 << 20)) / 1024))
        << "peak resident memory in KiB";
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

struct PagesCase {
    const char* name;
    std::size_t size;
    double newPagesPerFrame; // at most, in pages of one frame's size
    friend std::ostream& operator<<(std::ostream& out, const PagesCase& c) { return out << c.name; }
};

class ALargeMessage : public ::testing::TestWithParam<PagesCase> {};

// Every frame a new string, made in the pages of the one before; past 16 MiB
// the body buffer alone is mapped anew for each frame.
INSTANTIATE_TEST_SUITE_P(Channel, ALargeMessage,
    ::testing::Values(PagesCase{"1 MiB", 1 << 20, 0.1}, PagesCase{"4 MiB and a byte", (4 << 20) + 1, 0.1},
        PagesCase{"16 MiB", 16 << 20, 0.1}, PagesCase{"16 MiB and a byte", (16 << 20) + 1, 1.1}),
    ByCaseName());

TEST_P(ALargeMessage, IsMadeAStringInThePagesOfTheOneBefore)
{
    const PagesCase& c = GetParam();
    constexpr int frames = 8;
    constexpr int warmUp = 2; // the first string and the buffer's growth
    const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    parent::WorkerProcess worker(
        optionsFor(writeScript("local function faults()\n"
                               "  local stat = io.open('/proc/self/stat') local text = stat:read('*a') stat:close()\n"
                               "  return tonumber(text:match('%) %S+ %S+ %S+ %S+ %S+ %S+ %S+ (%d+)'))\n"
                               "end\n"
                               "local count, start = 0, 0\n"
                               "while true do\n"
                               "  local m = receiveMessage() if not m then break end\n"
                               "  count = count + 1\n"
                               "  if count == "
            + std::to_string(warmUp)
            + " then start = faults() end\n"
              "  sendMessage(#m)\n"
              "end\n"
              "sendMessage(faults() - start)\n")));
    std::string body(c.size, 'm');
    for (int i = 0; i < frames; ++i) {
        body[0] = static_cast<char>('a' + i);
        worker.send(body);
        EXPECT_EQ(worker.receive(), std::to_string(body.size()));
    }
    worker.closeInput();
    const auto faults = worker.receive();
    ASSERT_TRUE(faults);
    const double pagesPerFrame = static_cast<double>((c.size + pageSize - 1) / pageSize);
    EXPECT_LT(std::stod(*faults) / (frames - warmUp), c.newPagesPerFrame * pagesPerFrame)
        << "page faults per frame, " << pagesPerFrame << " pages";
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

// The parameter: the frame's length.
class FrameTooLargeForAString : public ::testing::TestWithParam<std::uint32_t> {};

// LuaJIT's largest string is 0x7ffffeff bytes: the next length up is too
// large, and is read past without being held.
INSTANTIATE_TEST_SUITE_P(Channel, FrameTooLargeForAString, ::testing::Values(0x7fffff00u, 0x7fffff01u),
    [](const ::testing::TestParamInfo<std::uint32_t>& length) { return std::to_string(length.param) + "Bytes"; });

TEST_P(FrameTooLargeForAString, IsDiscardedAndTheNextReadWhole)
{
    const std::uint32_t length = GetParam();
    parent::WorkerProcess worker(
        optionsFor(writeScript("local ok, e = pcall(receiveMessage) sendMessage(tostring(ok) .. ' ' .. e)"
                               " sendMessage(receiveMessage())"
            + reportPeakMemory)));
    std::thread sender([&] {
        worker.sendBytes(headerOf(length));
        const std::string chunk(1 << 20, 'q');
        std::uint32_t left = length;
        while (left > 0) {
            const std::uint32_t piece = std::min<std::uint32_t>(left, chunk.size());
            worker.sendBytes(std::string_view(chunk).substr(0, piece), 60s);
            left -= piece;
        }
        worker.send("next");
    });
    EXPECT_EQ(worker.receive(60s), "false message too large");
    EXPECT_EQ(worker.receive(), "next");
    sender.join();
    const auto peakKiB = worker.receive();
    ASSERT_TRUE(peakKiB);
    EXPECT_LT(std::stol(*peakKiB), 64 * 1024) << "peak resident memory in KiB";
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

} // namespace
} // namespace worker::testing
