#include "frames/frame_decoder.h"
#include "posix/io.h"
#include "remote/link_beat.h"
#include "remote/remote_command.h"
#include "start/launch.h"

#include <worker/parent.h>

#include <poll.h>
#include <stdexcept>
#include <system_error>

namespace worker::parent {
namespace {

// Writes what the pipe takes now: 0 when it is full.
std::size_t writeNow(int fd, const iovec* parts, int count)
{
    const IoResult result = writeSome(fd, parts, count);
    if (result.kind == IoResult::Kind::Failed) {
        throw std::system_error(result.error, std::generic_category(), "write to the worker");
    }
    return result.count;
}

// Writes the queue, waiting for the pipe to drain.
void drain(WorkerProcess& worker, const Deadline& deadline)
{
    while (!worker.flush()) {
        awaitReady(worker.toWorkerFd(), POLLOUT, deadline, "timed out sending to the worker");
    }
}

// The worker on its two pipes: readFd, writeFd, the script, then the extras;
// or a remote worker through its launcher.
Launch launchFor(const WorkerOptions& options)
{
    Launch launch;
    launch.prefix = options.prefix;
    if (options.remote) {
        launch.commandLine = [command = remoteCommand(options)](int, int) { return command; };
        launch.onStandardStreams = true;
    } else {
        std::vector<std::string> after{options.script};
        after.insert(after.end(), options.extraArguments.begin(), options.extraArguments.end());
        launch.commandLine = descriptorsBetween({options.workerBinary}, std::move(after));
        launch.input.childNonBlocking = options.nonBlockingInbound;
        launch.output.childNonBlocking = options.nonBlockingOutbound;
        launch.process.ignoreSigpipe = options.ignoreSigpipe;
    }
    launch.output.size = options.outboundPipeSize;
    launch.process.controls = options.controls;
    launch.process.executable = options.workerBinary;
    launch.process.reaper = options.reaperBinary;
    launch.process.script = options.script;
    return launch;
}

// A remote worker cannot be sent a message as long as a beat.
void checkSendable(bool remote, std::string_view message)
{
    if (remote && message.size() == beatLength) {
        throw std::length_error("a remote worker takes no message of 4294967295 bytes");
    }
}

} // namespace

struct WorkerProcess::State {
    State(Launched started, bool remoteWorker)
        : worker(std::move(started))
        , remote(remoteWorker)
    {
    }

    Launched worker;
    // The beats between the library and a remote worker-run are taken out
    // of what it sends here, and noted.
    const bool remote;
    bool announced = false;
    std::chrono::steady_clock::time_point lastHeard = std::chrono::steady_clock::now();
    // Frame bytes not yet written start at queuedStart.
    std::string queued;
    std::size_t queuedStart = 0;
    FrameDecoder received;
    std::string readBuffer = std::string(64 * 1024, '\0');
    bool endOfOutput = false;
};

WorkerProcess::WorkerProcess(const WorkerOptions& options)
    : state_(std::make_unique<State>(launch(launchFor(options)), options.remote.has_value()))
{
}

WorkerProcess::WorkerProcess(WorkerProcess&&) noexcept = default;
WorkerProcess& WorkerProcess::operator=(WorkerProcess&&) noexcept = default;
WorkerProcess::~WorkerProcess() = default;

void WorkerProcess::send(std::string_view message, std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    State& state = *state_;
    checkSendable(state.remote, message);
    if (state.queuedStart == state.queued.size()) {
        // Header and body in one system call, with no copy, when the pipe
        // takes them; only what it does not take is queued.
        FrameHeader header = encodeHeader(frameLength(message.size()));
        iovec parts[] = {{header.data(), frameHeaderSize}, {const_cast<char*>(message.data()), message.size()}};
        const std::size_t written = writeNow(state.worker.input.get(), parts, 2);
        if (written == frameHeaderSize + message.size()) {
            return;
        }
        if (written < frameHeaderSize) {
            state.queued.append(reinterpret_cast<const char*>(header.data()) + written, frameHeaderSize - written);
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
    checkSendable(state_->remote, message);
    state_->queued.append(encodeFrame(message));
}

void WorkerProcess::beat()
{
    // The queue holds whole frames, so its end is between two of them.
    state_->queued.append(beatBytes());
}

bool WorkerProcess::announced() const noexcept
{
    return state_->announced;
}

std::chrono::steady_clock::time_point WorkerProcess::lastHeard() const noexcept
{
    return state_->lastHeard;
}

bool WorkerProcess::flush()
{
    State& state = *state_;
    while (state.queuedStart < state.queued.size()) {
        iovec part{state.queued.data() + state.queuedStart, state.queued.size() - state.queuedStart};
        const std::size_t written = writeNow(state.worker.input.get(), &part, 1);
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
        awaitReady(state_->worker.output.get(), POLLIN, deadline, "timed out waiting for a message from the worker");
    }
}

std::optional<std::string> WorkerProcess::tryReceive()
{
    State& state = *state_;
    for (;;) {
        while (state.remote && state.received.dropBodiless(beatLength)) {
            state.announced = true;
        }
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
        const IoResult result = readSome(state.worker.output.get(), state.readBuffer.data(), state.readBuffer.size());
        if (result.kind == IoResult::Kind::Progress) {
            if (state.remote) {
                state.lastHeard = std::chrono::steady_clock::now();
            }
            state.received.append(std::string_view(state.readBuffer).substr(0, result.count));
        } else if (result.kind == IoResult::Kind::EndOfFile) {
            state.endOfOutput = true;
        } else if (result.kind == IoResult::Kind::WouldBlock) {
            return std::nullopt;
        } else {
            throw std::system_error(result.error, std::generic_category(), "read from the worker");
        }
    }
}

bool WorkerProcess::outputEnded() const noexcept
{
    return state_->endOfOutput && state_->received.empty();
}

std::size_t WorkerProcess::queued() const noexcept
{
    return state_->queued.size() - state_->queuedStart;
}

std::size_t WorkerProcess::buffered() const noexcept
{
    return state_->received.held();
}

void WorkerProcess::closeInput()
{
    state_->worker.input.reset();
    state_->queued.clear();
    state_->queuedStart = 0;
}

void WorkerProcess::closeOutput()
{
    state_->worker.output.reset();
    state_->received = FrameDecoder();
    state_->endOfOutput = true;
}

std::optional<ExitResult> WorkerProcess::wait(std::chrono::milliseconds timeout)
{
    return state_->worker.process.wait(timeout);
}

ExitResult WorkerProcess::kill()
{
    return state_->worker.process.kill();
}

ConfinementInForce WorkerProcess::confinement() const noexcept
{
    return state_->worker.process.confinement();
}

pid_t WorkerProcess::pid() const noexcept
{
    return state_->worker.process.pid();
}

int WorkerProcess::pidFd() const noexcept
{
    return state_->worker.process.pidFd();
}

int WorkerProcess::toWorkerFd() const noexcept
{
    return state_->worker.input.get();
}

int WorkerProcess::fromWorkerFd() const noexcept
{
    return state_->worker.output.get();
}

} // namespace worker::parent
