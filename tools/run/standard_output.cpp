#include "standard_output.h"

#include "posix/io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>

namespace worker::run {
namespace {

// One send() that neither waits nor raises SIGPIPE, in io.h's terms.
parent::IoResult sendSome(int fd, const char* bytes, std::size_t size) noexcept
{
    for (;;) {
        const ssize_t n = ::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            return {parent::IoResult::Kind::Progress, static_cast<std::size_t>(n)};
        }
        const int error = errno;
        if (error == EAGAIN) {
            return {parent::IoResult::Kind::WouldBlock};
        }
        if (error != EINTR) {
            return {parent::IoResult::Kind::Failed, 0, error};
        }
    }
}

} // namespace

StandardOutput::StandardOutput(int fd)
    : fd_(fd)
{
    struct stat file {};
    if (::fstat(fd, &file) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot write standard output");
    }
    if (S_ISSOCK(file.st_mode)) {
        socket_ = true;
    } else if (S_ISFIFO(file.st_mode) || S_ISCHR(file.st_mode)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        own_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (own_) {
            fd_ = own_.get();
        }
    }
}

void StandardOutput::write(std::string bytes)
{
    if (closed_) {
        return;
    }
    if (busy()) {
        queued_.append(bytes);
    } else {
        queued_ = std::move(bytes);
        start_ = 0;
    }
    flush();
}

void StandardOutput::flush()
{
    while (busy()) {
        const std::size_t left = queued_.size() - start_;
        parent::IoResult result;
        if (socket_) {
            result = sendSome(fd_, queued_.data() + start_, left);
        } else {
            iovec part{queued_.data() + start_, left};
            result = parent::writeSome(fd_, &part, 1);
        }
        if (result.kind == parent::IoResult::Kind::Progress) {
            start_ += result.count;
        } else if (result.kind == parent::IoResult::Kind::WouldBlock) {
            return;
        } else if (result.error == EPIPE) {
            closed_ = true;
            break;
        } else {
            throw std::system_error(result.error, std::generic_category(), "cannot write standard output");
        }
    }
    queued_ = std::string();
    start_ = 0;
}

} // namespace worker::run
