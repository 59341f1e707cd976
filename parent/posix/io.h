#pragma once

// The library's reads and writes on pipes: one read or write with its outcome
// stated plainly, and the loops that move a whole buffer. Everything in the
// library and its tools that reads or writes the bytes of a pipe goes through
// here; only a wake-up (a byte that says "look", the end of file that says a
// child has exec'ed) is a plain call of its own. The
// calls and loops are inline, for they are on the path of every message (the
// bench's limit programs use them too); what happens only on a failure or a
// wait is not.

#include "posix/deadline.h"

#include <worker/written_parts.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace worker::parent {

// The outcome of one read or write.
struct IoResult {
    enum class Kind {
        Progress,   // `count` bytes moved
        WouldBlock, // nothing can move now on a non-blocking descriptor
        EndOfFile,  // a read found the writing end closed
        Failed,     // `error` holds errno as the failing call left it
    };
    Kind kind;
    std::size_t count = 0;
    int error = 0;
};

// What a write to a pipe that nobody reads does besides failing with EPIPE.
enum class Sigpipe {
    // SIGPIPE is held back from the process: the caller's signal mask and a
    // SIGPIPE that was already pending are kept. Two more system calls.
    Held,
    // SIGPIPE goes to the process as the process handles it: for a program
    // that ignores it anyway and counts its system calls.
    Raised,
};

// writev() that cannot kill the process with SIGPIPE (Sigpipe::Held): a
// closed reader gives -1 with errno EPIPE, whatever the process's disposition
// of SIGPIPE.
ssize_t writeWithoutSigpipe(int fd, const iovec* parts, int count) noexcept;

// One read(), repeated while EINTR interrupts it.
inline IoResult readSome(int fd, void* into, std::size_t size) noexcept
{
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n > 0) {
            return {IoResult::Kind::Progress, static_cast<std::size_t>(n)};
        }
        if (n == 0) {
            return {IoResult::Kind::EndOfFile};
        }
        const int error = errno;
        if (error == EAGAIN) {
            return {IoResult::Kind::WouldBlock};
        }
        if (error != EINTR) {
            return {IoResult::Kind::Failed, 0, error};
        }
    }
}

// One writev(), repeated while EINTR interrupts it.
inline IoResult writeSome(int fd, const iovec* parts, int count, Sigpipe sigpipe = Sigpipe::Held) noexcept
{
    for (;;) {
        const ssize_t n = sigpipe == Sigpipe::Held ? writeWithoutSigpipe(fd, parts, count) : ::writev(fd, parts, count);
        if (n >= 0) {
            return {IoResult::Kind::Progress, static_cast<std::size_t>(n)};
        }
        const int error = errno;
        if (error == EAGAIN) {
            return {IoResult::Kind::WouldBlock};
        }
        if (error != EINTR) {
            return {IoResult::Kind::Failed, 0, error};
        }
    }
}

// For the loops below, on the outcomes other than progress and end of file:
// waits until `fd` is ready for the direction of `writing` (WouldBlock),
// throwing Timeout "timed out writing <what>" or "timed out reading <what>"
// when the deadline passes first, or throws std::system_error "cannot write
// <what>" or "cannot read <what>" (Failed).
void awaitOrThrow(const IoResult& result, int fd, bool writing, const Deadline& deadline, const char* what);

// Writes every byte of `parts` (which it advances), waiting while `fd`
// would block.
inline void writeAll(
    int fd, iovec* parts, int count, const Deadline& deadline, const char* what, Sigpipe sigpipe = Sigpipe::Held)
{
    while (count > 0) {
        const IoResult result = writeSome(fd, parts, count, sigpipe);
        if (result.kind == IoResult::Kind::Progress) {
            skipWritten(parts, count, result.count);
        } else {
            awaitOrThrow(result, fd, true, deadline, what);
        }
    }
}

inline void writeAll(
    int fd, std::string_view bytes, const Deadline& deadline, const char* what, Sigpipe sigpipe = Sigpipe::Held)
{
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    writeAll(fd, &part, bytes.empty() ? 0 : 1, deadline, what, sigpipe);
}

// Reads `size` bytes, fewer only when the writing end closes first, waiting
// while `fd` would block; returns how many arrived.
inline std::size_t readFull(int fd, void* into, std::size_t size, const Deadline& deadline, const char* what)
{
    std::size_t got = 0;
    while (got < size) {
        const IoResult result = readSome(fd, static_cast<char*>(into) + got, size - got);
        if (result.kind == IoResult::Kind::Progress) {
            got += result.count;
        } else if (result.kind == IoResult::Kind::EndOfFile) {
            break;
        } else {
            awaitOrThrow(result, fd, false, deadline, what);
        }
    }
    return got;
}

} // namespace worker::parent
