#include "posix/io.h"

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <ctime>

namespace worker::parent {

// SIGPIPE from a failed write goes to the writing thread, so blocking it in
// this thread keeps it pending instead of delivered; it is then taken back
// with sigtimedwait, unless one was pending before (that one is not ours).
// A write can raise it and still succeed: when the reader goes away while a
// write waits for room, the bytes already in the pipe are counted and
// SIGPIPE is sent all the same, so a short write looks for one too.
ssize_t writeWithoutSigpipe(int fd, const iovec* parts, int count) noexcept
{
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
    const bool wasBlocked = sigismember(&previous, SIGPIPE) == 1;
    bool wasPending = false;
    if (wasBlocked) {
        sigset_t pending;
        sigpending(&pending);
        wasPending = sigismember(&pending, SIGPIPE) == 1;
    }

    const ssize_t written = ::writev(fd, parts, count);
    const int error = errno;

    std::size_t size = 0;
    for (int i = 0; i < count; ++i) {
        size += parts[i].iov_len;
    }
    const bool mayHaveRaised = written < 0 ? error == EPIPE : static_cast<std::size_t>(written) < size;
    if (mayHaveRaised && !wasPending) {
        const timespec now{};
        // Returns at once, with EAGAIN when no SIGPIPE is pending.
        while (sigtimedwait(&sigpipe, nullptr, &now) < 0 && errno == EINTR) {}
    }
    if (!wasBlocked) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    errno = error;
    return written;
}

} // namespace worker::parent
