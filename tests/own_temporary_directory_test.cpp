// The test program's own temporary directory: where the files of a test and
// of its children go, and that none of them is left once it is removed.

#include "own_temporary_directory.h"
#include "posix/unique_fd.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace worker::testing {
namespace {

namespace fs = std::filesystem;

TEST(OwnTemporaryDirectory, IsTheTemporaryDirectoryOfTheProgramAndOfItsChildren)
{
    const fs::path own = fs::temp_directory_path();
    EXPECT_TRUE(own.filename().string().starts_with("worker-")) << own;
    EXPECT_EQ(::testing::TempDir(), own.string() + "/");
    EXPECT_EQ(fs::path(writeScript("")).parent_path(), own);
    EXPECT_EQ(runCommand({"/bin/sh", "-c", "printf %s \"$TMPDIR\""}, "").output, own.string());
}

TEST(OwnTemporaryDirectory, WhatATestLeavesInItGoesAndTheVariablesComeBack)
{
    const fs::path outer = fs::temp_directory_path();
    const std::string outerTestTmpdir = std::getenv("TEST_TMPDIR");
    // Set for this program, unset for the one inside, as in a shell.
    ::unsetenv("TEST_TMPDIR");
    OwnTemporaryDirectory inside;
    inside.SetUp();
    const fs::path own = fs::temp_directory_path();
    EXPECT_EQ(own.parent_path(), outer);
    EXPECT_EQ(::testing::TempDir(), own.string() + "/");

    // One of each kind that tests leave: scripts and the files of a command,
    // nested directories, a FIFO, a socket.
    const std::string script = writeScript("return 1");
    runCommand({"/bin/true"}, "");
    fs::create_directories(own / "nested" / "deeper");
    std::ofstream(own / "nested" / "deeper" / "file") << "contents";
    ASSERT_EQ(::mkfifo((own / "fifo").c_str(), 0600), 0);
    const parent::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (own / "socket").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(fs::exists(script));

    inside.TearDown();
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(fs::temp_directory_path(), outer);
    EXPECT_EQ(std::getenv("TEST_TMPDIR"), nullptr);
    ::setenv("TEST_TMPDIR", outerTestTmpdir.c_str(), 1);
    EXPECT_EQ(::testing::TempDir(), outer.string() + "/");
}

} // namespace
} // namespace worker::testing
