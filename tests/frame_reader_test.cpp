// The frame reader in-process, where what it leaves in the pipe can be seen.

#include "channel/frame_reader.h"
#include "frames.h"

#include <worker/frame_decoder.h>
#include <worker/unique_fd.h>

#include <gtest/gtest.h>

#include <sys/ioctl.h>

namespace worker {
namespace {

int bytesWaiting(int fd)
{
    int waiting = -1;
    ::ioctl(fd, FIONREAD, &waiting);
    return waiting;
}

TEST(FrameReader, ReadsNothingPastTheEndOfItsFrame)
{
    parent::Pipe pipe = parent::makePipe();
    const std::string second = parent::encodeFrame("second frame");
    testing::writeAll(pipe.writeEnd.get(), parent::encodeFrame("first") + second, std::chrono::seconds(1));

    FrameReader reader;
    EXPECT_EQ(reader.read(pipe.readEnd.get()), "first");
    EXPECT_EQ(bytesWaiting(pipe.readEnd.get()), static_cast<int>(second.size()));
    EXPECT_EQ(reader.read(pipe.readEnd.get()), "second frame");
    EXPECT_EQ(bytesWaiting(pipe.readEnd.get()), 0);
}

} // namespace
} // namespace worker
