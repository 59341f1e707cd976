#include "frames.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
void awaitReady(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw Timeout("timed out waiting for the worker's pipe");
        }
        pollfd ready{fd, events, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left));
        if (n > 0) {
            return;
        }
        if (n < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
    }
}

std::string readUntil(int fd, std::size_t size, Clock::time_point deadline)
{
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes.data() + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EINTR) {
            awaitReady(fd, POLLIN, deadline);
        } else {
            throw std::system_error(errno, std::generic_category(), "read from the worker");
        }
    }
    bytes.resize(got);
    return bytes;
}

} // namespace

std::string encodeFrame(std::string_view body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(frameHeaderSize + body.size(), '\0');
    std::memcpy(frame.data(), &length, frameHeaderSize);
    std::memcpy(frame.data() + frameHeaderSize, body.data(), body.size());
    return frame;
}

void writeAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            awaitReady(fd, POLLOUT, deadline);
        } else {
            throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "write to the worker");
        }
    }
}

std::string readUpTo(int fd, std::size_t size, std::chrono::milliseconds timeout)
{
    return readUntil(fd, size, Clock::now() + timeout);
}

std::optional<std::string> readFrame(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    const std::string header = readUntil(fd, frameHeaderSize, deadline);
    if (header.empty()) {
        return std::nullopt;
    }
    std::uint32_t length = 0;
    if (header.size() == frameHeaderSize) {
        std::memcpy(&length, header.data(), frameHeaderSize);
        std::string body = readUntil(fd, length, deadline);
        if (body.size() == length) {
            return body;
        }
    }
    throw std::runtime_error("the worker's pipe ended inside a frame");
}

} // namespace worker::parent
