#include "pipe_io.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace worker {
namespace {

// Skips the parts that are wholly written and trims the first one left.
void advance(iovec*& parts, int& count, std::size_t written)
{
    while (count > 0 && written >= parts->iov_len) {
        written -= parts->iov_len;
        ++parts;
        --count;
    }
    if (count > 0) {
        parts->iov_base = static_cast<char*>(parts->iov_base) + written;
        parts->iov_len -= written;
    }
}

void awaitWritable(int fd)
{
    pollfd ready{fd, POLLOUT, 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {}
}

} // namespace

void finishWrite(int fd, iovec* parts, int count, std::size_t size, ssize_t written)
{
    bool started = false;
    std::size_t left = size;
    for (;;) {
        if (written > 0) {
            left -= static_cast<std::size_t>(written);
            if (left == 0) {
                return;
            }
            started = true;
            advance(parts, count, static_cast<std::size_t>(written));
        } else if (written == 0) {
            // Bytes remain, yet none went out and nothing failed: give up
            // rather than spin.
            throw std::runtime_error("Couldn't write full message to pipe");
        } else {
            const int error = errno;
            if (!started) {
                throwSystemError(error);
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                awaitWritable(fd);
            } else if (error != EINTR) {
                throwSystemError(error);
            }
        }
        written = ::writev(fd, parts, count);
    }
}

void throwSystemError(int error)
{
    throw std::runtime_error(std::strerror(error));
}

} // namespace worker
