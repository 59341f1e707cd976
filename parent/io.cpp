/*
 * Moves bytes over file descriptors in two layers. readSome and writeSome repeat a system call
 * that a signal interrupted and report its outcome as an IoResult without throwing. writeAll and
 * readFull loop over them until the whole amount is done, waiting in awaitReady when the
 * descriptor would block and turning a failure into std::system_error. The deadline goes to
 * awaitReady alone, so it bounds the wait only on a non-blocking descriptor.
 */
#include "write_without_sigpipe.h"

#include <worker/io.h>

#include <cerrno>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
namespace {

// After a writev that wrote `written` bytes: drops the parts wholly written
// and trims the first one left.
void skipWritten(iovec*& parts, int& count, std::size_t written)
{
    // With 7 bytes written over parts of 4 and 6, the first part is dropped and the second,
    // trimmed by 3, keeps its last 3. The >= also drops empty parts when nothing was written, so
    // writeAll cannot loop on them forever.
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

std::system_error failure(int error, const char* verb, const char* what)
{
    return std::system_error(error, std::generic_category(), std::string("cannot ") + verb + " " + what);
}

} // namespace

IoResult readSome(int fd, void* into, std::size_t size) noexcept
{
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n > 0) {
            return {IoResult::Kind::Progress, static_cast<std::size_t>(n)};
        }
        // A size of 0 ends up here too, so callers must ask for at least one byte to tell the end
        // of the file.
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

IoResult writeSome(int fd, const iovec* parts, int count, Sigpipe sigpipe) noexcept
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

// Advances and trims the caller's array in place, so the parts no longer describe the whole
// message afterwards, nor after a throw.
void writeAll(int fd, iovec* parts, int count, const Deadline& deadline, const char* what, Sigpipe sigpipe)
{
    while (count > 0) {
        const IoResult result = writeSome(fd, parts, count, sigpipe);
        if (result.kind == IoResult::Kind::Progress) {
            skipWritten(parts, count, result.count);
        } else if (result.kind == IoResult::Kind::WouldBlock) {
            awaitReady(fd, POLLOUT, deadline, (std::string("timed out writing ") + what).c_str());
        } else {
            throw failure(result.error, "write", what);
        }
    }
}

void writeAll(int fd, std::string_view bytes, const Deadline& deadline, const char* what, Sigpipe sigpipe)
{
    // writev only reads through iov_base, whose type lacks the const.
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    writeAll(fd, &part, bytes.empty() ? 0 : 1, deadline, what, sigpipe);
}

std::size_t readFull(int fd, void* into, std::size_t size, const Deadline& deadline, const char* what)
{
    std::size_t got = 0;
    while (got < size) {
        const IoResult result = readSome(fd, static_cast<char*>(into) + got, size - got);
        if (result.kind == IoResult::Kind::Progress) {
            got += result.count;
        } else if (result.kind == IoResult::Kind::EndOfFile) {
            // Not an error here: the caller learns of an early end from a count below size.
            break;
        } else if (result.kind == IoResult::Kind::WouldBlock) {
            awaitReady(fd, POLLIN, deadline, (std::string("timed out reading ") + what).c_str());
        } else {
            throw failure(result.error, "read", what);
        }
    }
    return got;
}

} // namespace worker::parent
