/*
 * Carries batches of requests to one worker process and matches replies to them by order alone,
 * since a frame holds nothing but a length and a body. An exchange first makes sure that no ending
 * is known and no message waits, then loops: post up to the window, flush, take replies, look for
 * an ending, keep the link alive, poll. The worker's ending is stored once under a lock, and
 * whichever method asks later gets that stored value.
 */
#include "call_session.h"

#include "posix/unique_fd.h"
#include "remote/link_beat.h"

#include <worker/frame.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace worker::parent {

CallSession::CallSession(const WorkerOptions& options)
    : worker_(options)
    , remote_(options.remote.has_value())
    , heartbeat_(options.remote ? options.remote->heartbeat : std::chrono::milliseconds(0))
{
}

bool CallSession::ready() const noexcept
{
    return !remote_ || worker_.announced();
}

// A zero heartbeat, which local workers have, switches link keeping off and leaves the caller's
// timeout as it is.
int CallSession::linkTimeout(int other) const
{
    if (heartbeat_.count() == 0) {
        return other;
    }
    return linkPollTimeout(lastSent_, worker_.lastHeard(), heartbeat_, other);
}

// Posting a request also moves `lastSent_`, so a beat goes out only after a full heartbeat without
// sending. False means that nothing was heard for `silentBeats` heartbeats, and the caller must
// give the worker up.
bool CallSession::keepLink()
{
    if (heartbeat_.count() == 0) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (inputOpen_ && now - lastSent_ >= heartbeat_) {
        worker_.beat();
        lastSent_ = now;
        try {
            worker_.flush();
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::broken_pipe) {
                throw;
            }
            closeInput(); // the launcher has gone, which its ending tells
        }
    }
    return now - worker_.lastHeard() < silentBeats * heartbeat_;
}

std::string CallSession::silence() const
{
    const auto silent = std::chrono::steady_clock::now() - worker_.lastHeard();
    return "the connection to the remote worker was silent for "
        + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(silent).count())
        + " ms; its launcher was killed";
}

// Unless it throws, this delivers one result per request, in order, and returns how many requests
// at the end of the span the worker had not begun to read. The timeout starts afresh whenever
// replies arrive, so it bounds the wait for progress and not the whole batch.
std::size_t CallSession::exchange(std::span<const std::string_view> requests, std::size_t window,
    std::chrono::milliseconds timeout, const std::function<void(CallResult&&)>& deliver)
{
    std::size_t answered = 0;
    const auto failRest = [&](const CallResult& result) {
        for (; answered < requests.size(); ++answered) {
            deliver(CallResult(result));
        }
    };
    // Nothing has been posted yet, so the returns before the loop count every request as unread.
    if (const auto ended = knownEnding()) {
        failRest(endedResult(*ended));
        return requests.size();
    }
    // A message that waits now answers no request of these: handing it to
    // the first would put every later reply on the wrong request.
    switch (look()) {
    case Idle::Quiet:
        break;
    case Idle::Strayed:
        kill();
        failRest(CallResult::strayMessage());
        return requests.size();
    case Idle::Ended:
        failRest(endedResult(end(timeout)));
        return requests.size();
    }

    // A window of 0 would post nothing and then wait for a reply until the timeout.
    window = std::max<std::size_t>(window, 1);
    // Where each request's frame starts among the bytes this exchange sends.
    std::vector<std::uint64_t> startsAt;
    std::uint64_t sentBytes = 0;
    std::size_t sent = 0;
    // Of the bytes sent, those the worker had read when its pipe broke.
    std::optional<std::uint64_t> readWhenBroken;
    Deadline deadline(timeout);
    bool processEnded = false;
    while (answered < requests.size()) {
        for (; sent < requests.size() && sent - answered < window; ++sent) {
            // With the input closed a request is still entered in `startsAt`, whose indexes must
            // match those of `requests`.
            if (inputOpen_) {
                worker_.post(requests[sent]);
                lastSent_ = std::chrono::steady_clock::now();
            }
            startsAt.push_back(sentBytes);
            sentBytes += frameHeaderSize + requests[sent].size();
        }
        const bool flushed = flush(sentBytes, readWhenBroken);

        bool progress = false;
        bool torn = false;
        std::optional<std::string> refused;
        try {
            // The bound leaves a reply beyond those asked for unread, so that the next look()
            // finds it as a stray.
            for (std::optional<std::string> reply; answered < sent && (reply = worker_.tryReceive()); ++answered) {
                deliver(CallResult::replied(std::move(*reply)));
                progress = true;
            }
        } catch (const MessageTooLarge& error) {
            refused = error.what(); // the worker was killed
        } catch (const std::system_error&) {
            // std::system_error derives from std::runtime_error, so without this handler a failed
            // read would pass for a torn frame.
            throw;
        } catch (const std::runtime_error&) {
            torn = true; // the output ended inside a frame: the worker has gone
        }
        if (progress && !refused) {
            deadline = Deadline(timeout);
            continue;
        }
        // The pipe is first in, first out: what it still holds is the end
        // of what was sent.
        const auto unread = [&] {
            const std::uint64_t read = readWhenBroken ? *readWhenBroken : readOf(sentBytes);
            // A request read in part counts as read. With three frames of 14 bytes, starting at 0,
            // 14 and 28, and 22 bytes read, the first start not below 22 is the third, so one
            // request is unread. Requests not yet posted add to the count.
            const auto firstUnread = std::lower_bound(startsAt.begin() + static_cast<std::ptrdiff_t>(answered),
                startsAt.end(), read, [](std::uint64_t start, std::uint64_t bytes) { return start < bytes; });
            return requests.size() - static_cast<std::size_t>(firstUnread - startsAt.begin());
        };
        // The pipe is empty, so nothing more can come once the process has
        // ended, even if a process it started keeps the pipe open.
        if (refused || torn || worker_.outputEnded() || processEnded) {
            const ExitResult ending = refused ? kill() : awaitEnding(deadline);
            if (refused) {
                deliver(CallResult::tooLarge(std::move(*refused), ending));
                ++answered;
            }
            // Counted before failRest(), which moves `answered`, the place where this search
            // starts, to the end.
            const std::size_t notRead = unread();
            failRest(endedResult(ending));
            return notRead;
        }
        if (!keepLink()) {
            const std::string why = silence();
            const std::size_t notRead = unread();
            kill();
            failRest(CallResult::connectionLost(why));
            return notRead;
        }

        pollfd ready[] = {
            {worker_.fromWorkerFd(), POLLIN, 0},
            {worker_.pidFd(), POLLIN, 0},
            {worker_.toWorkerFd(), POLLOUT, 0},
        };
        // Room in the pipe is polled for only while bytes wait to be written; a pipe with room
        // would otherwise end each poll at once.
        const int n = ::poll(ready, flushed ? 2 : 3, linkTimeout(deadline.pollTimeout()));
        if (n < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // An empty poll may only mean that a beat is due, so the deadline is checked too.
        if (n == 0 && deadline.pollTimeout() == 0) {
            const std::size_t notRead = unread();
            kill();
            failRest(CallResult::timedOut());
            return notRead;
        }
        // Acted on only after the next pass has read the pipe, so replies written just before the
        // exit are still delivered.
        processEnded = n > 0 && ready[1].revents != 0;
    }
    return 0;
}

CallSession::Idle CallSession::idle()
{
    if (const Idle seen = look(); seen != Idle::Quiet) {
        return seen;
    }
    // look() sees only the output, which a child of the worker can hold open after the worker
    // itself has ended.
    return waitUntilReady(worker_.pidFd(), POLLIN, Deadline(std::chrono::milliseconds(0))) ? Idle::Ended : Idle::Quiet;
}

// For use between exchanges only: it takes a waiting message out of the pipe and drops it.
CallSession::Idle CallSession::look()
{
    if (knownEnding()) {
        return Idle::Ended;
    }
    try {
        if (holdsUnasked() || worker_.tryReceive() || holdsUnasked()) {
            return Idle::Strayed; // a message, or the start of one
        }
    } catch (const MessageTooLarge&) {
        return Idle::Strayed; // the start of one, which killed the worker
    } catch (const std::system_error&) {
        throw;
    } catch (const std::runtime_error&) {
        return Idle::Ended; // the output ended inside a frame
    }
    return worker_.outputEnded() ? Idle::Ended : Idle::Quiet;
}

int CallSession::outputFd() const noexcept
{
    return worker_.fromWorkerFd();
}

int CallSession::pidFd() const noexcept
{
    return worker_.pidFd();
}

// True means there is nothing to wait for: all is written, or the input is closed.
bool CallSession::flush(std::uint64_t sent, std::optional<std::uint64_t>& readWhenBroken)
{
    if (!inputOpen_) {
        return true;
    }
    try {
        return worker_.flush();
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::broken_pipe) {
            throw;
        }
        // The worker no longer reads; what it wrote may still be read.
        readWhenBroken = readOf(sent);
        // Closed only after the measurement, because readOf() gives 0 once the input is closed.
        closeInput();
        return true;
    }
}

std::uint64_t CallSession::readOf(std::uint64_t sent) const
{
    if (!inputOpen_) {
        return 0;
    }
    const std::optional<std::size_t> inPipe = bytesInPipe(worker_.toWorkerFd());
    if (!inPipe) {
        return sent; // taken as read, so that no request can run twice
    }
    // With 42 bytes sent, 8 still queued and 12 in the pipe, 22 count as read. The minimum keeps
    // the subtraction from wrapping when more is waiting than this exchange sent.
    const std::uint64_t unread = worker_.queued() + *inPipe;
    return sent - std::min(unread, sent);
}

void CallSession::closeInput()
{
    worker_.closeInput();
    inputOpen_ = false;
}

// Closing the input gives the worker end of file, so that it can end by itself within `grace`;
// end() leaves the input open.
ExitResult CallSession::finish(std::chrono::milliseconds grace)
{
    closeInput();
    return awaitEnding(Deadline(grace));
}

ExitResult CallSession::end(std::chrono::milliseconds grace)
{
    return awaitEnding(Deadline(grace));
}

ExitResult CallSession::awaitEnding(const Deadline& deadline)
{
    return waitUntilReady(worker_.pidFd(), POLLIN, deadline) ? reapEnded() : kill();
}

// Call only once the pidfd is readable: the wait has no limit and holds the lock that kill() and
// knownEnding() need.
ExitResult CallSession::reapEnded()
{
    const std::lock_guard lock(reaping_);
    if (!ending_) {
        ending_ = worker_.wait(forever); // at once: the process has ended
    }
    return *ending_;
}

// A worker already reaped is not signalled again; its stored ending is returned.
ExitResult CallSession::kill()
{
    const std::lock_guard lock(reaping_);
    if (!ending_) {
        ending_ = worker_.kill();
    }
    return *ending_;
}

// Takes no lock and stores no ending, so it does not wait for a reap in progress; the exit then
// shows on the pidfd and is reaped by another method.
void CallSession::sendKill() noexcept
{
    ::syscall(SYS_pidfd_send_signal, worker_.pidFd(), SIGKILL, nullptr, 0U);
}

CallResult CallSession::endedResult(const ExitResult& ending) const
{
    CallResult result = CallResult::workerEnded(ending);
    if (ending == ExitResult::exited(ExitStatus::RunFailed)) {
        result.scriptError = worker_.capturedErrorEnd();
    }
    return result;
}

std::optional<ExitResult> CallSession::knownEnding()
{
    const std::lock_guard lock(reaping_);
    return ending_;
}

std::optional<ExitResult> CallSession::ended()
{
    if (!waitUntilReady(worker_.pidFd(), POLLIN, Deadline(std::chrono::milliseconds(0)))) {
        return std::nullopt;
    }
    return reapEnded();
}

pid_t CallSession::pid() const noexcept
{
    return worker_.pid();
}

} // namespace worker::parent
