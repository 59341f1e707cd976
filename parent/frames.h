#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace worker::parent {

// The frame on both pipes: a 4-byte body length in host byte order, then the
// body. Frames follow each other with nothing in between.
constexpr std::size_t frameHeaderSize = 4;

std::string encodeFrame(std::string_view body);

// Thrown when a pipe operation does not finish within its time-out.
class Timeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// These work on non-blocking descriptors and wait with poll, so every call is
// bounded by its time-out; they throw std::system_error on failure.

void writeAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout);

// Reads exactly `size` bytes, or fewer when the pipe reaches end of file.
std::string readUpTo(int fd, std::size_t size, std::chrono::milliseconds timeout);

// The next whole frame's body; nothing at end of file on a frame boundary.
// End of file inside a frame throws std::runtime_error.
std::optional<std::string> readFrame(int fd, std::chrono::milliseconds timeout);

} // namespace worker::parent
