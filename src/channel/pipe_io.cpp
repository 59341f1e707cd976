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

ReadResult readSome(int fd, void* into, std::size_t size)
{
    const ssize_t n = ::read(fd, into, size);
    if (n > 0) {
        return {ReadResult::Kind::Progress, static_cast<std::size_t>(n)};
    }
    if (n == 0) {
        return {ReadResult::Kind::EndOfFile};
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return {ReadResult::Kind::WouldBlock};
    }
    return {ReadResult::Kind::Failed, 0, error};
}

void writeWhole(int fd, iovec* parts, int count)
{
    bool started = false;
    for (;;) {
        const ssize_t n = ::writev(fd, parts, count);
        if (n > 0) {
            started = true;
            advance(parts, count, static_cast<std::size_t>(n));
            if (count == 0) {
                return;
            }
            continue;
        }
        // Bytes remain, yet none went out and nothing failed: give up
        // rather than spin.
        if (n == 0) {
            throw std::runtime_error("Couldn't write full message to pipe");
        }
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
}

void throwSystemError(int error)
{
    throw std::runtime_error(std::strerror(error));
}

} // namespace worker
