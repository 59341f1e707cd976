#pragma once

// The channel's only contact with the system: every read and write of a
// frame goes through here, so short counts, EINTR and EAGAIN are handled in
// one place.

#include <cstddef>
#include <sys/uio.h>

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
    std::size_t count = 0;
    int error = 0;
};

ReadResult readSome(int fd, void* into, std::size_t size);

// Writes all of `parts` or, when not a byte could go out, nothing. Once part
// is out it finishes the rest, waiting for a full non-blocking pipe to drain,
// so no partial frame is ever left behind. Throws std::runtime_error.
void writeWhole(int fd, iovec* parts, int count);

// Throws std::runtime_error carrying strerror(error).
[[noreturn]] void throwSystemError(int error);

} // namespace worker
