#pragma once

// The library's reads and writes on pipes: one read or write with its outcome
// stated plainly, and the loops that move a whole buffer. Everything in the
// library and its tools that reads or writes a pipe goes through here.

#include <worker/deadline.h>

#include <cstddef>
#include <string_view>
#include <sys/uio.h>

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

// One read(), repeated while EINTR interrupts it.
IoResult readSome(int fd, void* into, std::size_t size) noexcept;

// One writev(), repeated while EINTR interrupts it.
IoResult writeSome(int fd, const iovec* parts, int count, Sigpipe sigpipe = Sigpipe::Held) noexcept;

// Writes every byte of `parts` (which it advances), waiting while `fd`
// would block. Throws std::system_error "cannot write <what>" and Timeout
// "timed out writing <what>".
void writeAll(
    int fd, iovec* parts, int count, const Deadline& deadline, const char* what, Sigpipe sigpipe = Sigpipe::Held);
void writeAll(
    int fd, std::string_view bytes, const Deadline& deadline, const char* what, Sigpipe sigpipe = Sigpipe::Held);

// Reads `size` bytes, fewer only when the writing end closes first, waiting
// while `fd` would block; returns how many arrived. Throws
// std::system_error "cannot read <what>" and Timeout "timed out reading <what>".
std::size_t readFull(int fd, void* into, std::size_t size, const Deadline& deadline, const char* what);

} // namespace worker::parent
