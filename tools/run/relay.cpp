#include "relay.h"

#include "far_end.h"
#include "posix/deadline.h"
#include "remote/link_beat.h"
#include "run_status.h"
#include "standard_input.h"
#include "standard_output.h"

#include <array>
#include <cerrno>
#include <iostream>
#include <poll.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace worker::run {
namespace {

class Relay {
public:
    Relay(parent::WorkerProcess& worker, StreamFormat& format, StopSignals& stopSignals,
        const parent::Deadline& deadline, std::chrono::milliseconds grace, FarEndLink* link)
        : worker_(worker)
        , format_(format)
        , stopSignals_(stopSignals)
        , deadline_(deadline)
        , grace_(grace)
        , link_(link)
    {
    }

    RelayEnd run();

private:
    void step();
    void passOnStopSignals();
    void readInput();
    void sendQueued();
    void takeOutput();
    void checkOutput();
    void closeWorkerInput();
    void parentGone();
    void keepLink();

    parent::WorkerProcess& worker_;
    StreamFormat& format_;
    StopSignals& stopSignals_;
    parent::Deadline deadline_;
    const std::chrono::milliseconds grace_;
    FarEndLink* const link_;
    StandardInput input_;
    StandardOutput output_;
    bool readingInput_ = true; // standard input has not ended
    bool allSent_ = true;      // nothing is queued for the worker
    bool inputOpen_ = true;    // the worker's input is open
    bool outputOpen_ = true;   // the worker's output is read
    bool workerEnded_ = false;
    bool deadlinePassed_ = false;
    bool graceIsDeadline_ = false; // the grace period ends before the time-out
    RelayEnd end_;
};

RelayEnd Relay::run()
{
    if (link_) {
        output_.write(std::string(parent::beatBytes()));
        link_->sent();
    }
    while (!workerEnded_ && !deadlinePassed_) {
        step();
    }
    if (deadlinePassed_) {
        worker_.kill();
        end_.graceRanOut = graceIsDeadline_;
    } else {
        end_.result = worker_.wait(std::chrono::milliseconds(0));
    }
    return end_;
}

// One wait for whatever can move, and moving it.
void Relay::step()
{
    // The relay goes on until the worker's output has ended and all of it
    // is written; the worker's end is watched from then on, or from a stop
    // signal on.
    const bool relaying = outputOpen_ || output_.busy();
    if (!relaying && inputOpen_) {
        closeWorkerInput();
    }
    std::array<pollfd, 6> fds{};
    nfds_t count = 0;
    const auto watch = [&](bool wanted, int fd, short events) -> const pollfd* {
        if (!wanted) {
            return nullptr;
        }
        fds[count] = {fd, events, 0};
        return &fds[count++];
    };
    const pollfd* signals = watch(true, stopSignals_.fd(), POLLIN);
    // Standard input waits while the worker has not taken what came before,
    // so a script that reads slowly holds up its input; the worker's output
    // waits while standard output has not taken what came before.
    const pollfd* input = watch(relaying && readingInput_ && allSent_, input_.fd(), POLLIN);
    const pollfd* toWorker = watch(relaying && !allSent_, worker_.toWorkerFd(), POLLOUT);
    const pollfd* fromWorker = watch(outputOpen_ && !output_.busy(), worker_.fromWorkerFd(), POLLIN);
    const pollfd* outputReady = watch(output_.busy(), output_.fd(), POLLOUT);
    const pollfd* ended = watch(!relaying || end_.stopSignal, worker_.pidFd(), POLLIN);
    if (link_ && !input) {
        link_->heard();
    }

    const int timeout = link_ ? link_->pollTimeout(deadline_.pollTimeout()) : deadline_.pollTimeout();
    const int ready = ::poll(fds.data(), count, timeout);
    if (link_) {
        keepLink();
    }
    if (ready == 0) {
        deadlinePassed_ = deadline_.pollTimeout() == 0;
        return;
    }
    if (ready < 0) {
        if (errno == EINTR) {
            return;
        }
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (signals->revents) {
        passOnStopSignals();
    }
    if (outputReady && outputReady->revents) {
        output_.flush();
        checkOutput();
    }
    if (input && input->revents) {
        readInput();
    }
    if (toWorker && toWorker->revents) {
        sendQueued();
    }
    if (fromWorker && fromWorker->revents) {
        takeOutput();
    }
    if (!readingInput_ && allSent_ && inputOpen_) {
        closeWorkerInput();
    }
    if (ended && ended->revents) {
        workerEnded_ = true;
    }
}

// Through the worker's pidfd, which cannot reach a process that took its
// number after it ended.
void Relay::passOnStopSignals()
{
    while (const auto signal = stopSignals_.take()) {
        ::syscall(SYS_pidfd_send_signal, worker_.pidFd(), *signal, nullptr, 0U);
        end_.stopSignal = signal;
    }
}

void Relay::readInput()
{
    if (link_) {
        link_->heard();
    }
    if (!input_.readInto(format_)) {
        readingInput_ = false;
        parentGone();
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
        closeWorkerInput();
        readingInput_ = false;
    }
}

void Relay::takeOutput()
{
    bool queuedAny = false;
    try {
        while (output_.queued() < chunkSize && format_.relay(worker_, output_)) {
            queuedAny = true;
        }
    } catch (const parent::MessageTooLarge& error) {
        // The worker has been killed; what it sent before goes out.
        end_.refused = error.what();
    }
    if (link_ && queuedAny) {
        link_->sent();
    }
    output_.flush();
    checkOutput();
    if (worker_.outputEnded() || !end_.refused.empty()) {
        outputOpen_ = false;
    }
}

void Relay::checkOutput()
{
    if (!output_.closed() || end_.outputClosed) {
        return;
    }
    // Nobody reads standard output any more: the worker meets the broken
    // pipe itself, as a program in a pipeline would.
    worker_.closeOutput();
    outputOpen_ = false;
    end_.outputClosed = true;
    parentGone();
}

void Relay::closeWorkerInput()
{
    worker_.closeInput();
    inputOpen_ = false;
    allSent_ = true;
}

void Relay::parentGone()
{
    const parent::Deadline graceEnds(grace_);
    if (graceEnds.left() < deadline_.left()) {
        deadline_ = graceEnds;
        graceIsDeadline_ = true;
    }
}

// A beat once the parent has heard nothing for a period, between two whole
// frames; a parent silent for too long is gone.
void Relay::keepLink()
{
    if (link_->beatDue() && !output_.busy() && !output_.closed()) {
        output_.write(std::string(parent::beatBytes()));
        link_->sent();
        checkOutput();
    }
    if (readingInput_ && link_->parentSilent()) {
        readingInput_ = false;
        parentGone();
    }
}

} // namespace

RelayEnd runOneWorker(
    const RunOptions& options, StreamFormat& format, StopSignals& stopSignals, FarEndLink* link)
{
    // The time-out counts from the worker's start.
    const parent::Deadline deadline(options.timeout);
    parent::WorkerProcess worker(workerOptionsFor(options));
    if (options.checkConfinement) {
        std::cerr << "worker-run: confinement in force: " << parent::describe(worker.confinement()) << '\n';
    }
    return Relay(worker, format, stopSignals, deadline, options.grace, link).run();
}

int exitStatus(const RelayEnd& end)
{
    // A refused message was sent SIGKILL, even if the worker ended first.
    if (!end.result || !end.refused.empty()) {
        return signalStatus(SIGKILL);
    }
    // Stopped, or cut off by a closed standard output: worker-run ends as a
    // program in a pipeline does.
    if (end.stopSignal) {
        return signalStatus(*end.stopSignal);
    }
    if (end.outputClosed) {
        return signalStatus(SIGPIPE);
    }
    if (end.unfinishedInput > 0 && end.result->status() == ExitStatus::Finished) {
        return ownFailure;
    }
    const parent::ExitResult& result = *end.result;
    return result.signal() ? signalStatus(*result.signal()) : result.value;
}

} // namespace worker::run
