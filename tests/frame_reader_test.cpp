// The frame reader in-process, where what it leaves in the pipe, and what it
// keeps between calls, can be seen.

#include "channel/frame_reader.h"
#include "frames.h"
#include "frames/frame_decoder.h"
#include "posix/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace worker {
namespace {

int bytesWaiting(int fd)
{
    int waiting = -1;
    ::ioctl(fd, FIONREAD, &waiting);
    return waiting;
}

std::optional<std::string> bodyOf(TakenFrame frame)
{
    if (!frame) {
        return std::nullopt;
    }
    std::string body(frame.body());
    frame.delivered();
    return body;
}

TEST(FrameReader, ReadsNothingPastTheEndOfItsFrame)
{
    parent::Pipe pipe = parent::makePipe();
    const std::string second = parent::encodeFrame("second frame");
    testing::writeAll(pipe.writeEnd.get(), parent::encodeFrame("first") + second, std::chrono::seconds(1));

    FrameReader reader;
    EXPECT_EQ(bodyOf(reader.take(pipe.readEnd.get())), "first");
    EXPECT_EQ(bytesWaiting(pipe.readEnd.get()), static_cast<int>(second.size()));
    EXPECT_EQ(bodyOf(reader.take(pipe.readEnd.get())), "second frame");
    EXPECT_EQ(bytesWaiting(pipe.readEnd.get()), 0);
}

// As when making a frame's string runs a finalizer that receives the next
// frame, and then an error unwinds past both calls.
TEST(FrameReader, FramesNotDeliveredComeBackFirstInTheirOrder)
{
    parent::Pipe pipe = parent::makePipe();
    testing::writeAll(pipe.writeEnd.get(),
        parent::encodeFrame("one") + parent::encodeFrame(std::string(20000, '2')) + parent::encodeFrame("three"),
        std::chrono::seconds(1));
    pipe.writeEnd.reset();

    FrameReader reader;
    {
        TakenFrame outer = reader.take(pipe.readEnd.get());
        ASSERT_TRUE(outer);
        TakenFrame inner = reader.take(pipe.readEnd.get());
        ASSERT_TRUE(inner);
        // The second frame was read into storage of its own.
        EXPECT_EQ(outer.body(), "one");
        EXPECT_EQ(inner.body(), std::string(20000, '2'));
    }
    EXPECT_EQ(bodyOf(reader.take(pipe.readEnd.get())), "one");
    EXPECT_EQ(bodyOf(reader.take(pipe.readEnd.get())), std::string(20000, '2'));
    EXPECT_EQ(bodyOf(reader.take(pipe.readEnd.get())), "three");
    EXPECT_EQ(bodyOf(reader.take(pipe.readEnd.get())), std::nullopt);
    EXPECT_TRUE(reader.atEnd());
}

// End of file is not always final: a file the parent appends to, a FIFO that
// another writer opens. The bytes that follow complete the frame cut short.
TEST(FrameReader, AFrameCutShortByEndOfFileIsCompletedByLaterBytes)
{
    const std::string frame = parent::encodeFrame("abcdefghijk") + parent::encodeFrame("next");
    for (const std::size_t cut : {std::size_t{2}, std::size_t{7}}) {
        // A regular file that grows.
        const std::string path = ::testing::TempDir() + "frame-reader-" + std::to_string(::getpid());
        const parent::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const parent::UniqueFd appender(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ::unlink(path.c_str());
        ASSERT_EQ(::write(appender.get(), frame.data(), cut), static_cast<ssize_t>(cut));

        FrameReader reader;
        EXPECT_EQ(bodyOf(reader.take(file.get())), std::nullopt) << "cut at " << cut;
        EXPECT_TRUE(reader.atEnd());
        ASSERT_EQ(
            ::write(appender.get(), frame.data() + cut, frame.size() - cut), static_cast<ssize_t>(frame.size() - cut));
        EXPECT_EQ(bodyOf(reader.take(file.get())), "abcdefghijk") << "cut at " << cut;
        EXPECT_EQ(bodyOf(reader.take(file.get())), "next") << "cut at " << cut;
    }

    // A FIFO whose writer closes and another opens.
    const std::string fifo = ::testing::TempDir() + "frame-reader-fifo-" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const parent::UniqueFd readEnd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    FrameReader reader;
    {
        const parent::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::write(writer.get(), frame.data(), 7), 7);
    }
    EXPECT_EQ(bodyOf(reader.take(readEnd.get())), std::nullopt);
    EXPECT_TRUE(reader.atEnd());
    {
        const parent::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::write(writer.get(), frame.data() + 7, frame.size() - 7), static_cast<ssize_t>(frame.size() - 7));
    }
    ::unlink(fifo.c_str());
    EXPECT_EQ(bodyOf(reader.take(readEnd.get())), "abcdefghijk");
    EXPECT_EQ(bodyOf(reader.take(readEnd.get())), "next");
}

} // namespace
} // namespace worker
