/*
 * Moves raw bytes and whole frames through pipe descriptors, each call within a time limit.
 * readFrame reads a header, decodes the body's length from it and then reads that many bytes.
 */
#include "frames.h"

#include "posix/io.h"

#include <worker/frame.h>

#include <stdexcept>

namespace worker::testing {
namespace {

std::string readUntil(int fd, std::size_t size, const parent::Deadline& deadline)
{
    std::string bytes(size, '\0');
    // Cuts the string to what was read, so a result shorter than `size` tells callers that the
    // input ended early.
    bytes.resize(parent::readFull(fd, bytes.data(), size, deadline, "from the pipe"));
    return bytes;
}

} // namespace

std::string headerOf(std::uint32_t length)
{
    const FrameHeader header = encodeHeader(length);
    return std::string(header.begin(), header.end());
}

void writeAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout)
{
    writeAll(fd, bytes, parent::Deadline(timeout), "to the pipe");
}

std::string readUpTo(int fd, std::size_t size, std::chrono::milliseconds timeout)
{
    return readUntil(fd, size, parent::Deadline(timeout));
}

std::optional<std::string> readFrame(int fd, std::chrono::milliseconds timeout)
{
    // Header and body share this one deadline.
    const parent::Deadline deadline(timeout);
    const std::string header = readUntil(fd, frameHeaderSize, deadline);
    // An end before any header byte is a proper end between frames; after 1 to 3 bytes, or inside
    // the body, it throws.
    if (header.empty()) {
        return std::nullopt;
    }
    if (header.size() == frameHeaderSize) {
        const std::uint32_t length = decodeHeader(header.data());
        std::string body = readUntil(fd, length, deadline);
        if (body.size() == length) {
            return body;
        }
    }
    throw std::runtime_error("the pipe ended inside a frame");
}

} // namespace worker::testing
