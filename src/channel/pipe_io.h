#pragma once

// The channel's only contact with the system: every read and write of a
// frame goes through here, so short counts, EINTR and EAGAIN are handled in
// one place.

#include <cerrno>
#include <cstddef>
#include <sys/uio.h>
#include <unistd.h>

namespace worker {

// The outcome of one read.
struct ReadResult {
    enum class Kind {
        Progress,   // `count` bytes arrived
        WouldBlock, // nothing waiting on a non-blocking descriptor
        EndOfFile,  // the writing end is closed
        Failed,     // `error` holds errno
    };
    Kind kind;
    int error = 0;
    std::size_t count = 0;
};

// Inline, and small enough to come back in registers: it is on the path of
// every message.
inline ReadResult readSome(int fd, void* into, std::size_t size)
{
    const ssize_t n = ::read(fd, into, size);
    if (n > 0) {
        return {ReadResult::Kind::Progress, 0, static_cast<std::size_t>(n)};
    }
    if (n == 0) {
        return {ReadResult::Kind::EndOfFile};
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return {ReadResult::Kind::WouldBlock};
    }
    return {ReadResult::Kind::Failed, error};
}

// Finishes a writev of `size` bytes that wrote `written` (-1: failed).
void finishWrite(int fd, iovec* parts, int count, std::size_t size, ssize_t written);

// Writes all `size` bytes of `parts` or, when not a byte could go out,
// nothing. Once part is out it finishes the rest, waiting for a full
// non-blocking pipe to drain, so no partial frame is ever left behind.
// Throws std::runtime_error. The first writev, which almost always takes it
// all, is inline.
inline void writeWhole(int fd, iovec* parts, int count, std::size_t size)
{
    const ssize_t written = ::writev(fd, parts, count);
    if (written < 0 || static_cast<std::size_t>(written) != size) {
        finishWrite(fd, parts, count, size, written);
    }
}

// Throws std::runtime_error carrying strerror(error).
[[noreturn]] void throwSystemError(int error);

} // namespace worker
