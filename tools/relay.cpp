/*
 * Moves messages both ways between the standard streams and one worker, in a single poll loop.
 * Input bytes go into the format, come out as whole messages, are posted to the worker and
 * flushed; the worker's messages are gathered into one string and written out. The boolean fields
 * decide what the next turn watches, and the loop ends once the worker's output has ended. The
 * deadline kept in the result starts as the caller's and only ever moves closer.
 */
#include "relay.h"

#include "posix/io.h"

#include <array>
#include <cerrno>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace worker::run {
namespace {

constexpr std::size_t chunkSize = 64 * 1024;

class Relay {
public:
    Relay(parent::WorkerProcess& worker, StreamFormat& format, const parent::Deadline& deadline,
        std::chrono::milliseconds grace)
        : worker_(worker)
        , format_(format)
        , grace_(grace)
    {
        end_.deadline = deadline;
    }

    RelayEnd run();

private:
    void readInput();
    void sendQueued();
    void takeOutput();
    void writeOutput(std::string_view output);
    void parentGone();

    parent::WorkerProcess& worker_;
    StreamFormat& format_;
    const std::chrono::milliseconds grace_;
    std::string buffer_ = std::string(chunkSize, '\0');
    bool readingInput_ = true; // standard input has not ended
    bool allSent_ = true;      // nothing is queued for the worker
    bool inputOpen_ = true;    // the worker's input is open
    bool outputOpen_ = true;   // the worker's output is read
    RelayEnd end_;
};

RelayEnd Relay::run()
{
    while (outputOpen_) {
        // The pointers that watch returns point into this array, whose size is fixed, so they stay
        // valid as entries are added. It is rebuilt each turn because the flags may have changed.
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        const auto watch = [&](int fd, short events) {
            fds[count] = {fd, events, 0};
            return &fds[count++];
        };
        // Standard input waits while the worker has not taken what came
        // before, so a script that reads slowly holds up its input.
        const pollfd* input = readingInput_ && allSent_ ? watch(STDIN_FILENO, POLLIN) : nullptr;
        const pollfd* toWorker = !allSent_ ? watch(worker_.toWorkerFd(), POLLOUT) : nullptr;
        const pollfd* fromWorker = watch(worker_.fromWorkerFd(), POLLIN);

        const int ready = ::poll(fds.data(), count, end_.deadline.pollTimeout());
        if (ready == 0) {
            throw parent::Timeout("the worker did not end in time");
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // Any event counts, not just POLLIN: a hang-up or an error can come alone, and the read
        // then tells which it was.
        if (input && input->revents) {
            readInput();
        }
        // Standard input is watched only while allSent_ holds and the worker's input only while it
        // does not, so readInput never ran earlier in the same turn.
        if (toWorker && toWorker->revents) {
            sendQueued();
        }
        if (fromWorker->revents) {
            takeOutput();
        }
        // The worker sees the end of its input only after the queue is empty, or the last messages
        // would be lost. inputOpen_ keeps this to one close.
        if (!readingInput_ && allSent_ && inputOpen_) {
            worker_.closeInput();
            inputOpen_ = false;
        }
    }
    return end_;
}

void Relay::readInput()
{
    const parent::IoResult result = parent::readSome(STDIN_FILENO, buffer_.data(), buffer_.size());
    switch (result.kind) {
    case parent::IoResult::Kind::WouldBlock:
        return;
    case parent::IoResult::Kind::Failed:
        throw std::system_error(result.error, std::generic_category(), "cannot read standard input");
    case parent::IoResult::Kind::EndOfFile:
        readingInput_ = false;
        parentGone();
        break;
    case parent::IoResult::Kind::Progress:
        format_.append(std::string_view(buffer_).substr(0, result.count));
        break;
    }
    while (auto message = format_.next(!readingInput_)) {
        worker_.post(*message);
    }
    // Asked only after the loop above has taken every message, so what is still held belongs to
    // none.
    if (!readingInput_) {
        end_.unfinishedInput = format_.held();
    }
    sendQueued();
}

void Relay::sendQueued()
{
    try {
        allSent_ = worker_.flush();
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::broken_pipe) {
            throw;
        }
        // The worker has ended without reading all its input; the rest of
        // the input has nowhere to go.
        worker_.closeInput();
        readingInput_ = false;
        allSent_ = true;
        inputOpen_ = false;
    }
}

void Relay::takeOutput()
{
    std::string output;
    // Stops gathering at about one chunk, so that a worker that never pauses cannot keep the loop
    // from its input. The last message may take the string past that size.
    while (output.size() < chunkSize) {
        const auto message = worker_.tryReceive();
        if (!message) {
            break;
        }
        format_.write(*message, output);
    }
    writeOutput(output);
    if (worker_.outputEnded()) {
        outputOpen_ = false;
    }
}

void Relay::writeOutput(std::string_view output)
{
    try {
        parent::writeAll(STDOUT_FILENO, output, end_.deadline, "standard output");
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::broken_pipe) {
            throw;
        }
        // Nobody reads standard output any more: the worker meets the broken
        // pipe itself, as a program in a pipeline would.
        worker_.closeOutput();
        end_.outputClosed = true;
        parentGone();
    }
}

void Relay::parentGone()
{
    const parent::Deadline graceEnds(grace_);
    // A later call cannot extend the time. With 60 s left and a grace of 5 s the deadline becomes
    // 5 s away; with 2 s left it stays.
    if (graceEnds.left() < end_.deadline.left()) {
        end_.deadline = graceEnds;
    }
}

} // namespace

RelayEnd relay(parent::WorkerProcess& worker, StreamFormat& format, const parent::Deadline& deadline,
    std::chrono::milliseconds grace)
{
    return Relay(worker, format, deadline, grace).run();
}

} // namespace worker::run
