#pragma once

#include <cstddef>
#include <optional>
#include <utility>

namespace worker::parent {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept
        : fd_(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

// A pipe whose ends are close-on-exec; throws std::system_error.
Pipe makePipe();

// Sets or clears O_NONBLOCK on the open file description behind `fd`.
void setNonBlocking(int fd, bool on);

// The bytes written to the pipe behind `fd` (either end) and not yet read
// (FIONREAD); the pipe keeps them when its reader has gone. Nothing when
// the pipe cannot be looked into.
std::optional<std::size_t> bytesInPipe(int fd) noexcept;

} // namespace worker::parent
