/*
 * Reads a child's two output streams on a thread of its own and hands them to a handler line by
 * line. The thread polls both streams and an eventfd, gathers bytes in each stream's pending
 * buffer and cuts lines from it. It ends once both streams are closed, or when finish() writes the
 * eventfd, after a last read of what the pipes hold. Once finish() has joined it, the handler is
 * not called again.
 */
#include "output_capture.h"

#include "posix/io.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {

OutputCapture::OutputCapture(UniqueFd output, UniqueFd error, ScriptOutputHandler handler)
    : streams_{Stream{std::move(output), {}}, Stream{std::move(error), {}}}
    , handler_(std::move(handler))
    , stop_(::eventfd(0, EFD_CLOEXEC))
{
    if (!stop_) {
        throw std::system_error(errno, std::generic_category(), "cannot capture the worker's output: eventfd");
    }
    // readSome() reads until nothing is left, so a blocking descriptor would hold the thread
    // there, deaf to stop_.
    for (Stream& stream : streams_) {
        if (stream.fd) {
            setNonBlocking(stream.fd.get(), true);
        }
    }
    thread_ = std::thread([this] { run(); });
}

OutputCapture::~OutputCapture()
{
    finish();
}

void OutputCapture::finish() noexcept
{
    // False after the first join, so the destructor may follow an explicit finish().
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
}

void OutputCapture::run() noexcept
{
    for (;;) {
        pollfd fds[3]
            = {{stop_.get(), POLLIN, 0}, {streams_[0].fd.get(), POLLIN, 0}, {streams_[1].fd.get(), POLLIN, 0}};
        if (!streams_[0].fd && !streams_[1].fd) {
            return;
        }
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        const bool stopping = fds[0].revents != 0;
        for (int i = 0; i < 2; ++i) {
            const auto which = static_cast<ScriptStream>(i);
            // Once the worker has ended, its output is all in the pipe:
            // read to the end of what is there.
            if ((fds[i + 1].revents != 0 || stopping) && !readSome(which)) {
                deliverLines(which, true);
                streams_[static_cast<std::size_t>(i)].fd.reset();
            }
        }
        if (stopping) {
            // A stream can still be open here, say when another process holds its writing end; its
            // unfinished last line goes out now.
            for (int i = 0; i < 2; ++i) {
                deliverLines(static_cast<ScriptStream>(i), true);
            }
            return;
        }
    }
}

// False means the stream has ended or failed and run() should close it; one already closed gives
// true, so it is left alone.
bool OutputCapture::readSome(ScriptStream which) noexcept
{
    Stream& stream = streams_[static_cast<std::size_t>(which)];
    if (!stream.fd) {
        return true;
    }
    char buffer[maxCapturedLine];
    for (;;) {
        const IoResult got = parent::readSome(stream.fd.get(), buffer, sizeof buffer);
        if (got.kind != IoResult::Kind::Progress) {
            // Nothing more for now; or the end, of the stream or of what can
            // be read of it.
            return got.kind == IoResult::Kind::WouldBlock;
        }
        stream.pending.append(buffer, got.count);
        deliverLines(which, false);
    }
}

void OutputCapture::deliverLines(ScriptStream which, bool ended) noexcept
{
    std::string& pending = streams_[static_cast<std::size_t>(which)].pending;
    std::size_t start = 0;
    for (;;) {
        const std::size_t newline = pending.find('\n', start);
        // Without a newline, maxCapturedLine + 1 bytes give one full piece and leave 1 byte
        // pending. Exactly maxCapturedLine bytes wait, so a newline arriving next does not count
        // as an empty line.
        const std::size_t end = std::min(newline, start + maxCapturedLine);
        if (end < pending.size()) {
            handler_(which, std::string_view(pending).substr(start, end - start));
            start = end + (end == newline ? 1 : 0);
        } else {
            break;
        }
    }
    if (ended && start < pending.size()) {
        handler_(which, std::string_view(pending).substr(start));
        start = pending.size();
    }
    // The handler's views point into pending, so they hold only during its call.
    pending.erase(0, start);
}

} // namespace worker::parent
