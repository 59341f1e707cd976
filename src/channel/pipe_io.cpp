/*
 * Covers what writeWhole's loop does when one writev is not enough: step past the bytes that went
 * out, or block in poll until another attempt makes sense, or throw.
 */
#include "pipe_io.h"

#include <worker/written_parts.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace worker {

void skipWrittenParts(iovec*& parts, int& count, std::size_t written) noexcept
{
    skipWritten(parts, count, written);
}

void awaitWritableOrThrow(int fd, ssize_t written, bool started)
{
    if (written == 0) {
        // Bytes remain, yet none went out and nothing failed: give up
        // rather than spin.
        throw std::runtime_error("Couldn't write full message to pipe");
    }
    const int error = errno;
    if (!started || (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)) {
        throwSystemError(error);
    }
    // An interrupted write is simply retried. Poll also returns when the reading end closes, and
    // the next writev then reports that.
    if (error != EINTR) {
        pollfd ready{fd, POLLOUT, 0};
        while (::poll(&ready, 1, -1) < 0) {
            if (errno != EINTR) {
                throwSystemError(errno);
            }
        }
    }
}

void throwSystemError(int error)
{
    throw std::runtime_error(std::strerror(error));
}

} // namespace worker
