#pragma once

// Outputs of each kind a program's standard output may be, which nobody
// reads until the test does: a pipe, a FIFO, a socket, a terminal.

#include "posix/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace worker::testing {

// The reading and the writing end of an output.
struct Output {
    parent::UniqueFd reader;
    parent::UniqueFd writer;
};

inline Output pipeOutput()
{
    parent::Pipe pipe = parent::makePipe();
    return {std::move(pipe.readEnd), std::move(pipe.writeEnd)};
}

inline Output fifoOutput()
{
    static int count = 0;
    const std::string path
        = ::testing::TempDir() + "unread-" + std::to_string(::getpid()) + "-" + std::to_string(count++) + ".fifo";
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    Output output{parent::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), {}};
    output.writer.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    std::filesystem::remove(path);
    return output;
}

inline Output socketOutput()
{
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {parent::UniqueFd(ends[0]), parent::UniqueFd(ends[1])};
}

// Raw, so that the reader reads back the bytes as they were written.
inline Output terminalOutput()
{
    int master = -1;
    int terminal = -1;
    EXPECT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    termios settings{};
    ::tcgetattr(terminal, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(terminal, TCSANOW, &settings);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    return {parent::UniqueFd(master), parent::UniqueFd(terminal)};
}

struct OutputKind {
    const char* name;
    Output (*make)();

    // So that a failure names its case.
    friend void PrintTo(const OutputKind& c, std::ostream* out) { *out << c.name; }
};

inline const OutputKind outputKinds[] = {
    {"Pipe", pipeOutput},
    {"Fifo", fifoOutput},
    {"Socket", socketOutput},
    {"Terminal", terminalOutput},
};

} // namespace worker::testing
