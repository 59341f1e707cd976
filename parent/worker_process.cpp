#include "child_process.h"
#include "confinement/child_setup.h"
#include "deadline.h"
#include "frame_length.h"
#include "unique_fd.h"
#include "write_without_sigpipe.h"

#include <worker/parent.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
namespace {

// Writes what the pipe takes now: 0 when it is full.
std::size_t writeSome(int fd, const iovec* parts, int count)
{
    for (;;) {
        const ssize_t n = writeWithoutSigpipe(fd, parts, count);
        const int error = errno;
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (error == EAGAIN) {
            return 0;
        }
        if (error != EINTR) {
            throw std::system_error(error, std::generic_category(), "write to the worker");
        }
    }
}

// Writes the queue, waiting for the pipe to drain.
void drain(WorkerProcess& worker, const Deadline& deadline)
{
    while (!worker.flush()) {
        awaitReady(worker.toWorkerFd(), POLLOUT, deadline, "timed out sending to the worker");
    }
}

} // namespace

std::string installedWorker()
{
    return WORKER_INSTALLED_BINARY;
}

struct WorkerProcess::State {
    UniqueFd toWorker;
    UniqueFd fromWorker;
    // Before the process, so that the worker is gone before its output ends.
    std::unique_ptr<OutputCapture> capture;
    ChildProcess process;
    ConfinementInForce confinement;
    // Frame bytes not yet written start at queuedStart.
    std::string queued;
    std::size_t queuedStart = 0;
    FrameDecoder received;
    std::string readBuffer = std::string(64 * 1024, '\0');
    bool endOfOutput = false;
};

WorkerProcess::WorkerProcess(const WorkerOptions& options)
    : state_(std::make_unique<State>())
{
    Pipe inbound = makePipe();
    Pipe outbound = makePipe();
    if (options.outboundPipeSize > 0 && ::fcntl(outbound.writeEnd.get(), F_SETPIPE_SZ, options.outboundPipeSize) < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot size the worker's pipe: F_SETPIPE_SZ");
    }
    setNonBlocking(inbound.readEnd.get(), options.nonBlockingInbound);
    setNonBlocking(outbound.writeEnd.get(), options.nonBlockingOutbound);
    setNonBlocking(inbound.writeEnd.get(), true);
    setNonBlocking(outbound.readEnd.get(), true);

    std::vector<std::string> argv{options.workerBinary, std::to_string(inbound.readEnd.get()),
                                  std::to_string(outbound.writeEnd.get()), options.script};
    argv.insert(argv.end(), options.extraArguments.begin(), options.extraArguments.end());
    ChildSetup setup(options.controls, options.workerBinary, options.script);
    SpawnOptions spawn;
    spawn.inherited = {inbound.readEnd.get(), outbound.writeEnd.get()};
    spawn.ignoreSigpipe = options.ignoreSigpipe;
    spawn.standardStreams = setup.standardStreams();
    spawn.setup = &setup;
    try {
        state_->process = ChildProcess::spawn(argv, spawn);
    } catch (const std::system_error& error) {
        throw setup.failure(error);
    }
    state_->confinement = setup.started();
    state_->capture = setup.takeCapture();
    // The worker's ends are its own now; keeping copies would hide end of file.
    state_->toWorker = std::move(inbound.writeEnd);
    state_->fromWorker = std::move(outbound.readEnd);
}

WorkerProcess::WorkerProcess(WorkerProcess&&) noexcept = default;
WorkerProcess& WorkerProcess::operator=(WorkerProcess&&) noexcept = default;
WorkerProcess::~WorkerProcess() = default;

void WorkerProcess::send(std::string_view message, std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    State& state = *state_;
    if (state.queuedStart == state.queued.size()) {
        // Header and body in one system call, with no copy, when the pipe
        // takes them; only what it does not take is queued.
        std::uint32_t length = frameLength(message);
        iovec parts[] = {{&length, frameHeaderSize}, {const_cast<char*>(message.data()), message.size()}};
        const std::size_t written = writeSome(state.toWorker.get(), parts, 2);
        if (written == frameHeaderSize + message.size()) {
            return;
        }
        const std::string_view header(reinterpret_cast<const char*>(&length), frameHeaderSize);
        if (written < frameHeaderSize) {
            state.queued.append(header.substr(written));
            state.queued.append(message);
        } else {
            state.queued.append(message.substr(written - frameHeaderSize));
        }
    } else {
        post(message);
    }
    drain(*this, deadline);
}

void WorkerProcess::sendBytes(std::string_view bytes, std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    state_->queued.append(bytes);
    drain(*this, deadline);
}

void WorkerProcess::post(std::string_view message)
{
    const std::uint32_t length = frameLength(message);
    state_->queued.append(reinterpret_cast<const char*>(&length), frameHeaderSize);
    state_->queued.append(message);
}

bool WorkerProcess::flush()
{
    State& state = *state_;
    while (state.queuedStart < state.queued.size()) {
        iovec part{state.queued.data() + state.queuedStart, state.queued.size() - state.queuedStart};
        const std::size_t written = writeSome(state.toWorker.get(), &part, 1);
        if (written == 0) {
            return false;
        }
        state.queuedStart += written;
    }
    state.queued.clear();
    state.queuedStart = 0;
    return true;
}

std::optional<std::string> WorkerProcess::receive(std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    for (;;) {
        if (auto message = tryReceive()) {
            return message;
        }
        if (outputEnded()) {
            return std::nullopt;
        }
        awaitReady(state_->fromWorker.get(), POLLIN, deadline, "timed out waiting for a message from the worker");
    }
}

std::optional<std::string> WorkerProcess::tryReceive()
{
    State& state = *state_;
    for (;;) {
        if (auto message = state.received.next()) {
            return message;
        }
        if (state.endOfOutput) {
            if (!state.received.empty()) {
                state.received = FrameDecoder();
                throw std::runtime_error("the worker's output ended inside a frame");
            }
            return std::nullopt;
        }
        const ssize_t n = ::read(state.fromWorker.get(), state.readBuffer.data(), state.readBuffer.size());
        const int error = errno;
        if (n > 0) {
            state.received.append(std::string_view(state.readBuffer).substr(0, static_cast<std::size_t>(n)));
        } else if (n == 0) {
            state.endOfOutput = true;
        } else if (error == EAGAIN) {
            return std::nullopt;
        } else if (error != EINTR) {
            throw std::system_error(error, std::generic_category(), "read from the worker");
        }
    }
}

bool WorkerProcess::outputEnded() const noexcept
{
    return state_->endOfOutput && state_->received.empty();
}

void WorkerProcess::closeInput()
{
    state_->toWorker.reset();
    state_->queued.clear();
    state_->queuedStart = 0;
}

void WorkerProcess::closeOutput()
{
    state_->fromWorker.reset();
    state_->received = FrameDecoder();
    state_->endOfOutput = true;
}

std::optional<ExitResult> WorkerProcess::wait(std::chrono::milliseconds timeout)
{
    auto result = state_->process.wait(timeout);
    if (result && state_->capture) {
        state_->capture->finish();
    }
    return result;
}

ExitResult WorkerProcess::kill()
{
    const ExitResult result = state_->process.kill();
    if (state_->capture) {
        state_->capture->finish();
    }
    return result;
}

ConfinementInForce WorkerProcess::confinement() const noexcept
{
    return state_->confinement;
}

pid_t WorkerProcess::pid() const noexcept
{
    return state_->process.pid();
}

int WorkerProcess::toWorkerFd() const noexcept
{
    return state_->toWorker.get();
}

int WorkerProcess::fromWorkerFd() const noexcept
{
    return state_->fromWorker.get();
}

} // namespace worker::parent
