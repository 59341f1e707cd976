/*
 * Moves bytes and whole frames over non-blocking pipe ends, trying each read or write first and
 * polling only when the pipe would block. The functions that take a time-out turn it into one
 * Deadline, so a call's retries, and a frame's header and body, share a single time budget. End of
 * file shows up as a short result, which readFrame turns into either a clean end or an error.
 */
#include "frames.h"

#include "deadline.h"
#include "write_without_sigpipe.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
namespace {

std::string readUntil(int fd, std::size_t size, const Deadline& deadline)
{
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes.data() + got, size - got);
        const int error = errno;
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (error == EAGAIN) {
            awaitReady(fd, POLLIN, deadline, "timed out waiting for bytes from the pipe");
        } else if (error != EINTR) {
            throw std::system_error(error, std::generic_category(), "read from the pipe");
        }
    }
    bytes.resize(got);
    return bytes;
}

} // namespace

void writeAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    while (!bytes.empty()) {
        iovec part{const_cast<char*>(bytes.data()), bytes.size()};
        const ssize_t n = writeWithoutSigpipe(fd, &part, 1);
        // A write that moves nothing sets no errno, so it counts as EIO and throws instead of
        // looping forever.
        const int error = n < 0 ? errno : EIO;
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (error == EAGAIN) {
            awaitReady(fd, POLLOUT, deadline, "timed out writing to the pipe");
        } else if (error != EINTR) {
            throw std::system_error(error, std::generic_category(), "write to the pipe");
        }
    }
}

std::string readUpTo(int fd, std::size_t size, std::chrono::milliseconds timeout)
{
    return readUntil(fd, size, Deadline(timeout));
}

std::optional<std::string> readFrame(int fd, std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    const std::string header = readUntil(fd, frameHeaderSize, deadline);
    // No byte at all means the stream ended between frames; one to three bytes fall through to the
    // throw below.
    if (header.empty()) {
        return std::nullopt;
    }
    std::uint32_t length = 0;
    if (header.size() == frameHeaderSize) {
        std::memcpy(&length, header.data(), frameHeaderSize);
        std::string body = readUntil(fd, length, deadline);
        // A length of 0 gives an empty string, not nullopt; a length of 10 with 4 bytes before end
        // of file throws.
        if (body.size() == length) {
            return body;
        }
    }
    throw std::runtime_error("the pipe ended inside a frame");
}

} // namespace worker::parent
