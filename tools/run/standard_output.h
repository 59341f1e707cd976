#pragma once

#include "posix/unique_fd.h"

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unistd.h>

namespace worker::run {

// worker-run's standard output, written without waiting, so that a reader
// that stops reading holds up the output (and through it the worker) but
// never the loop that waits for a stop signal. The open file description
// worker-run inherited stays blocking, for it is shared: with the worker's
// own standard output in lines mode, and with the other programs of a
// pipeline, whose writes would fail with EAGAIN. So the writes go:
//
// - for a pipe, a FIFO or a terminal, through a description of worker-run's
//   own, the same file opened again non-blocking (/proc/self/fd/N);
// - for a socket, through send() with MSG_DONTWAIT;
// - for a regular file, as they are: it never waits for a reader, and a
//   second description would not share the first one's offset.
//
// Where the file cannot be opened again (no /proc, or a pipe that another
// user made), the writes wait as before.
//
// What waits is held as it was handed over: short pieces joined into chunks,
// a long one (a message) kept as it is, so no message is copied here.
class StandardOutput {
public:
    // Throws std::system_error "cannot write standard output".
    explicit StandardOutput(int fd = STDOUT_FILENO);

    // What to poll for POLLOUT while busy().
    int fd() const noexcept { return fd_; }
    // Bytes wait to be written.
    bool busy() const noexcept { return !queued_.empty(); }
    // The bytes that wait.
    std::size_t queued() const noexcept { return queuedBytes_ - start_; }
    // Nobody reads any more (a write met EPIPE): what was queued is dropped,
    // and so is everything written later.
    bool closed() const noexcept { return closed_; }

    // Queues `bytes` after what waits, to be written by flush().
    void queue(std::string bytes);
    // The same for bytes that are not ours to keep, copied into a chunk that
    // waits or into one of those written before, so that bytes passed on a
    // chunk at a time take no new memory.
    void queueCopy(std::string_view bytes);
    // Queues `bytes` and writes what the output takes now.
    void write(std::string bytes);
    // Writes what the output takes now of what is queued.
    // Both throw std::system_error "cannot write standard output" for any
    // failure but EPIPE.
    void flush();

private:
    // Appends short `bytes` to the last chunk that waits, if they fit; true
    // when nothing is left to queue.
    bool joinsBack(std::string_view bytes);
    // Forgets the first `count` bytes that wait, which were written.
    void dropWritten(std::size_t count);

    parent::UniqueFd own_; // the description of worker-run's own, if opened
    int fd_;
    bool socket_ = false;
    std::deque<std::string> queued_; // none is empty
    std::string spare_;              // a chunk written before, for queueCopy
    std::size_t queuedBytes_ = 0;
    std::size_t start_ = 0; // where the unwritten part of the first piece begins
    bool closed_ = false;
};

} // namespace worker::run
