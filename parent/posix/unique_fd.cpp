/*
 * Closes owned descriptors and wraps the pipe calls; failures throw, except in bytesInPipe, which
 * returns nothing.
 */
#include "posix/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {

void UniqueFd::reset(int fd) noexcept
{
    // A negative number means nothing is owned, as after a move.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Pipe makePipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
    }
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void setNonBlocking(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces all the status flags, so the current ones are read first and only
    // O_NONBLOCK changes.
    if (flags < 0 || ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set O_NONBLOCK");
    }
}

std::optional<std::size_t> bytesInPipe(int fd) noexcept
{
    int bytes = 0;
    if (::ioctl(fd, FIONREAD, &bytes) < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(bytes);
}

} // namespace worker::parent
