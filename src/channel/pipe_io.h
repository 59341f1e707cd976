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

// After a writev that wrote nothing: waits until the pipe takes more, or
// throws. Not a byte of the frame out yet: every failure is thrown, so
// that the caller can try again later. Part of it out: a full pipe or an
// interruption only means waiting, since the frame must be finished.
void awaitWritableOrThrow(int fd, ssize_t written, bool started);

// skipWritten, out of line: a write the pipe takes only in part is rare.
void skipWrittenParts(iovec*& parts, int& count, std::size_t written) noexcept;

// Writes all of `parts` or, when not a byte could go out, nothing. Once
// part is out it finishes the rest, waiting for a full non-blocking pipe to
// drain, so no partial frame is ever left behind. Throws std::runtime_error.
// Inline: the first writev almost always takes it all.
inline void writeWhole(int fd, iovec* parts, int count)
{
    std::size_t left = 0;
    for (int i = 0; i < count; ++i) {
        left += parts[i].iov_len;
    }
    bool started = false;
    for (;;) {
        const ssize_t written = ::writev(fd, parts, count);
        if (written > 0) {
            left -= static_cast<std::size_t>(written);
            if (left == 0) {
                return;
            }
            skipWrittenParts(parts, count, static_cast<std::size_t>(written));
            started = true;
        } else {
            awaitWritableOrThrow(fd, written, started);
        }
    }
}

// Throws std::runtime_error carrying strerror(error).
[[noreturn]] void throwSystemError(int error);

} // namespace worker
