/*
 * Holds output in a queue of byte pieces and writes as much as the descriptor takes without
 * waiting. Callers add bytes with queue() or queueCopy(), which first try joinsBack(); flush()
 * hands the pieces to the kernel and dropWritten() takes off what went out. The members agree on
 * one rule: queuedBytes_ counts whole pieces, the partly written first one included, and start_
 * says how much of that one is gone. After an EPIPE the object swallows whatever comes later.
 */
#include "standard_output.h"

#include "chunk_size.h"
#include "posix/io.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>

namespace worker::run {
namespace {

// One sendmsg() that neither waits nor raises SIGPIPE, in io.h's terms.
parent::IoResult sendSome(int fd, iovec* parts, std::size_t count) noexcept
{
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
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
        // O_NOCTTY keeps a terminal opened here from becoming the controlling one.
        own_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (own_) {
            fd_ = own_.get();
        }
    }
}

void StandardOutput::queue(std::string bytes)
{
    if (joinsBack(bytes)) {
        return;
    }
    // The size is added before the move, which may leave `bytes` empty.
    queuedBytes_ += bytes.size();
    queued_.push_back(std::move(bytes));
}

void StandardOutput::queueCopy(std::string_view bytes)
{
    if (joinsBack(bytes)) {
        return;
    }
    queuedBytes_ += bytes.size();
    // Takes no new memory when spare_ still has the buffer that dropWritten() kept; the move below
    // gives that buffer to the queue.
    spare_.reserve(chunkSize);
    spare_.assign(bytes);
    queued_.push_back(std::move(spare_));
}

bool StandardOutput::joinsBack(std::string_view bytes)
{
    if (closed_ || bytes.empty()) {
        return true; // nothing to queue
    }
    if (queued_.empty() || queued_.back().size() + bytes.size() > chunkSize) {
        return false;
    }
    queuedBytes_ += bytes.size();
    queued_.back().append(bytes);
    return true;
}

void StandardOutput::write(std::string bytes)
{
    queue(std::move(bytes));
    flush();
}

void StandardOutput::flush()
{
    while (busy()) {
        // The pieces that wait, up to a writev's worth.
        std::array<iovec, 64> parts;
        std::size_t count = 0;
        std::size_t skip = start_;
        // Only the first piece can be partly written, so `skip` falls to 0 after it.
        for (auto piece = queued_.begin(); piece != queued_.end() && count < parts.size(); ++piece, skip = 0) {
            parts[count++] = {piece->data() + skip, piece->size() - skip};
        }
        const parent::IoResult result = socket_ ? sendSome(fd_, parts.data(), count)
                                                : parent::writeSome(fd_, parts.data(), static_cast<int>(count));
        if (result.kind == parent::IoResult::Kind::Progress) {
            dropWritten(result.count);
        } else if (result.kind == parent::IoResult::Kind::WouldBlock) {
            return;
        } else if (result.error == EPIPE) {
            // Clearing the queue makes busy() false, which ends the loop, and closed_ makes
            // joinsBack() drop later bytes.
            closed_ = true;
            queued_.clear();
            queuedBytes_ = start_ = 0;
        } else {
            throw std::system_error(result.error, std::generic_category(), "cannot write standard output");
        }
    }
}

void StandardOutput::dropWritten(std::size_t count)
{
    // With pieces of 10 and 20 bytes, start_ 4 and a count of 8, start_ becomes 12, the first
    // piece goes and start_ ends at 2; queued() falls from 26 to 18.
    start_ += count;
    while (!queued_.empty() && start_ >= queued_.front().size()) {
        start_ -= queued_.front().size();
        queuedBytes_ -= queued_.front().size();
        if (spare_.capacity() < chunkSize && queued_.front().capacity() <= 2 * chunkSize) {
            spare_ = std::move(queued_.front());
            spare_.clear();
        }
        queued_.pop_front();
    }
}

} // namespace worker::run
