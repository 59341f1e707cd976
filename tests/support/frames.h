#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace worker::testing {

// Frames and bytes on a bare non-blocking descriptor, for tests that drive
// pipes without a WorkerProcess. Each call is bounded by its time-out
// (parent::Timeout) and throws std::system_error on failure.

// A frame's header alone, for tests that send a body apart or not at all.
std::string headerOf(std::uint32_t length);

void writeAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout);

// Reads exactly `size` bytes, or fewer when the pipe reaches end of file.
std::string readUpTo(int fd, std::size_t size, std::chrono::milliseconds timeout);

// The next whole frame's body, read to its end and no further; nothing at end
// of file on a frame boundary. End of file inside a frame throws
// std::runtime_error.
std::optional<std::string> readFrame(int fd, std::chrono::milliseconds timeout);

} // namespace worker::testing
