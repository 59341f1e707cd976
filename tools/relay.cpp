#include "relay.h"

#include "write_without_sigpipe.h"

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
    Relay(parent::WorkerProcess& worker, StreamFormat& format, const parent::Deadline& deadline)
        : worker_(worker)
        , format_(format)
        , deadline_(deadline)
    {
    }

    RelayEnd run();

private:
    void readInput();
    void sendQueued();
    void takeOutput();
    void writeOutput(std::string_view output);

    parent::WorkerProcess& worker_;
    StreamFormat& format_;
    const parent::Deadline& deadline_;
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

        const int ready = ::poll(fds.data(), count, deadline_.pollTimeout());
        if (ready == 0) {
            throw parent::Timeout("the worker did not end in time");
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (input && input->revents) {
            readInput();
        }
        if (toWorker && toWorker->revents) {
            sendQueued();
        }
        if (fromWorker->revents) {
            takeOutput();
        }
        if (!readingInput_ && allSent_ && inputOpen_) {
            worker_.closeInput();
            inputOpen_ = false;
        }
    }
    return end_;
}

void Relay::readInput()
{
    const ssize_t n = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
    const int error = errno;
    if (n < 0) {
        if (error == EINTR || error == EAGAIN) {
            return;
        }
        throw std::system_error(error, std::generic_category(), "cannot read standard input");
    }
    if (n == 0) {
        readingInput_ = false;
    } else {
        format_.append(std::string_view(buffer_).substr(0, static_cast<std::size_t>(n)));
    }
    while (auto message = format_.next(!readingInput_)) {
        worker_.post(*message);
    }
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
    while (!output.empty()) {
        iovec part{const_cast<char*>(output.data()), output.size()};
        const ssize_t n = parent::writeWithoutSigpipe(STDOUT_FILENO, &part, 1);
        const int error = n < 0 ? errno : EIO;
        if (n > 0) {
            output.remove_prefix(static_cast<std::size_t>(n));
        } else if (error == EPIPE) {
            // Nobody reads standard output any more: the worker meets the
            // broken pipe itself, as a program in a pipeline would.
            worker_.closeOutput();
            end_.outputClosed = true;
            return;
        } else if (error == EAGAIN) {
            parent::awaitReady(STDOUT_FILENO, POLLOUT, deadline_, "timed out writing standard output");
        } else if (error != EINTR) {
            throw std::system_error(error, std::generic_category(), "cannot write standard output");
        }
    }
}

} // namespace

RelayEnd relay(parent::WorkerProcess& worker, StreamFormat& format, const parent::Deadline& deadline)
{
    return Relay(worker, format, deadline).run();
}

} // namespace worker::run
