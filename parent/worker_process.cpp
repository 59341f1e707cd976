/*
 * Runs one worker process and exchanges framed messages with it over two pipes. Outbound bytes go
 * straight to the pipe when nothing is queued; otherwise they join one queue, which flush()
 * empties in order and send() and sendBytes() wait on until their deadline. Inbound bytes collect
 * in a FrameReceiver, and State::receiveWith alternates between taking from it and reading the
 * pipe, for whole messages and raw bytes alike. An empty result can mean "not yet" or "ended",
 * which outputEnded() tells apart. Nothing here takes a lock, so callers on several threads must
 * arrange their own turns.
 */
#include "frames/frame_receiver.h"
#include "posix/io.h"
#include "remote/link_beat.h"
#include "remote/remote_command.h"
#include "script_errors.h"
#include "start/launch.h"

#include <worker/frame.h>
#include <worker/parent.h>

#include <csignal>
#include <limits>
#include <poll.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
namespace {

// Writes what the pipe takes now: 0 when it is full.
std::size_t writeNow(int fd, const iovec* parts, int count)
{
    // A full pipe is no error: callers see it as a count of 0 and wait or return, while a failed
    // write throws.
    const IoResult result = writeSome(fd, parts, count);
    if (result.kind == IoResult::Kind::Failed) {
        throw std::system_error(result.error, std::generic_category(), "write to the worker");
    }
    return result.count;
}

// Writes the queue, waiting for the pipe to drain.
void drain(WorkerProcess& worker, const Deadline& deadline)
{
    // Tries to write before it waits, so a queue that the pipe takes at once never polls. A
    // time-out does not clear the queue: the unwritten rest stays for the next flush.
    while (!worker.flush()) {
        awaitReady(worker.toWorkerFd(), POLLOUT, deadline, "timed out sending to the worker");
    }
}

// The worker on its two pipes: readFd, writeFd, the script (or the script
// runner), then the extras; or a remote worker through its launcher.
Launch launchFor(const WorkerOptions& options, const std::shared_ptr<ErrorTail>& errorTail)
{
    Launch launch;
    launch.prefix = options.prefix;
    launch.process.controls = options.controls;
    launch.process.script = options.script;
    if (options.remote) {
        if (options.reportScriptErrors) {
            throw std::invalid_argument("a remote worker's script errors are its host's worker-run's to report");
        }
        // The command is built now and kept by value. The two descriptor numbers go unused,
        // because this launch talks on the standard streams.
        launch.commandLine = [command = remoteCommand(options)](int, int) { return command; };
        launch.onStandardStreams = true;
    } else {
        // The controls and the script were copied into the launch above, so the runner can take
        // the script's place there without changing the caller's options.
        if (options.reportScriptErrors) {
            runUnderScriptRunner(options.script, launch.process.controls);
            launch.process.script = options.scriptRunner;
            if (options.controls.standardError.kind == StreamTarget::Kind::Capture) {
                launch.process.controls.onScriptOutput
                    = ErrorTail::keeping(errorTail, options.controls.onScriptOutput);
            }
        }
        // Reads the launch's script, not the option's, so this must come after the runner may have
        // replaced it. Extras "a" and "b" give {script, a, b}.
        std::vector<std::string> after{launch.process.script};
        after.insert(after.end(), options.extraArguments.begin(), options.extraArguments.end());
        launch.commandLine = descriptorsBetween({options.workerBinary}, std::move(after));
        launch.input.childNonBlocking = options.nonBlockingInbound;
        launch.output.childNonBlocking = options.nonBlockingOutbound;
        launch.process.ignoreSigpipe = options.ignoreSigpipe;
    }
    launch.output.size = options.outboundPipeSize;
    launch.process.executable = options.workerBinary;
    launch.process.reaper = options.reaperBinary;
    return launch;
}

std::uint64_t maxMessageFor(const WorkerOptions& options)
{
    // An explicit limit wins, even for a confined worker. Without one, any confinement gives
    // confinedMaxMessage, and no confinement gives 4294967295, the largest 32-bit length.
    if (options.maxMessage) {
        return *options.maxMessage;
    }
    return options.controls.confinement.any() ? confinedMaxMessage : std::numeric_limits<std::uint32_t>::max();
}

// A remote worker cannot be sent a message as long as a beat.
void checkSendable(bool remote, std::string_view message)
{
    // receiveWith shows the form of a beat: a header of this length with no body. A real message
    // of that length could not be told from one.
    if (remote && message.size() == beatLength) {
        throw std::length_error("a remote worker takes no message of 4294967295 bytes");
    }
}

} // namespace

// Everything behind a WorkerProcess. The order of the members matters, since they are initialised
// in it: errorTail before worker, whose launch may wrap it in the output handler, and maxMessage
// before received, which is built with it.
struct WorkerProcess::State {
    explicit State(const WorkerOptions& options)
        : errorTail(std::make_shared<ErrorTail>())
        , worker(launch(launchFor(options, errorTail)))
        , maxMessage(maxMessageFor(options))
        , remote(options.remote.has_value())
        , received(maxMessage)
    {
    }

    // What `take` (next or pass) makes of what has come, reading what the
    // pipe holds now until it makes something, or until the output ends. A
    // frame over the limit ends the worker's output here, so none of it is
    // held: the worker is killed (reaped later, by whichever call waits)
    // and nothing more is read.
    template <class Take>
    auto receiveWith(Take take) -> decltype(take())
    {
        // Each round takes from what is held before it reads more, so a message already complete
        // is returned without touching the pipe.
        for (;;) {
            // Beats go before each take, or take would read their header as the start of a huge
            // frame. Several may stand in a row.
            while (remote && received.dropBodiless(beatLength)) {
                announced = true;
            }
            try {
                if (auto taken = take()) {
                    return taken;
                }
            } catch (const MessageTooLarge&) {
                ::syscall(SYS_pidfd_send_signal, worker.process.pidFd(), SIGKILL, nullptr, 0U);
                // Leaves the output ended and nothing held, so the caller sees the exception once
                // and later receives report the end.
                stopReading();
                throw;
            }
            // Take has just found nothing, so bytes still held now are a frame cut short, say 4
            // bytes of a body of 10. They are cleared before the throw, so the next call reports a
            // plain end.
            if (endOfOutput) {
                if (!received.empty()) {
                    received.clear();
                    throw std::runtime_error("the worker's output ended inside a frame");
                }
                return {};
            }
            const IoResult result = received.readFrom(worker.output.get());
            // Whatever bytes arrive count as a sign of life, not beats alone.
            if (result.kind == IoResult::Kind::Progress && remote) {
                lastHeard = std::chrono::steady_clock::now();
            }
            // Goes round once more instead of returning, so that the check above decides between a
            // clean end and a cut frame.
            if (result.kind == IoResult::Kind::EndOfFile) {
                endOfOutput = true;
            } else if (result.kind == IoResult::Kind::WouldBlock) {
                return {};
            } else if (result.kind == IoResult::Kind::Failed) {
                throw std::system_error(result.error, std::generic_category(), "read from the worker");
            }
        }
    }

    void stopReading() noexcept
    {
        // With endOfOutput set, receiveWith returns before it would read the closed descriptor.
        worker.output.reset();
        received.clear();
        endOfOutput = true;
    }

    // The captured standard error's end, under reportScriptErrors.
    const std::shared_ptr<ErrorTail> errorTail;
    Launched worker;
    const std::uint64_t maxMessage;
    // The beats between the library and a remote worker-run are taken out
    // of what it sends here, and noted.
    const bool remote;
    // Set by the first beat taken out and not reset here.
    bool announced = false;
    // Starts at construction, so the silence of a worker not yet heard from is measured from its
    // launch.
    std::chrono::steady_clock::time_point lastHeard = std::chrono::steady_clock::now();
    // Frame bytes not yet written start at queuedStart.
    std::string queued;
    std::size_t queuedStart = 0;
    FrameReceiver received;
    bool endOfOutput = false;
};

WorkerProcess::WorkerProcess(const WorkerOptions& options)
    : state_(std::make_unique<State>(options))
{
}

// These are defined here, where State is a complete type, as the unique_ptr needs. A moved-from
// object has no State and may just be assigned to or destroyed.
WorkerProcess::WorkerProcess(WorkerProcess&&) noexcept = default;
WorkerProcess& WorkerProcess::operator=(WorkerProcess&&) noexcept = default;
WorkerProcess::~WorkerProcess() = default;

void WorkerProcess::send(std::string_view message, std::chrono::milliseconds timeout)
{
    // Started first, so that the direct write and the wait share one time-out.
    const Deadline deadline(timeout);
    State& state = *state_;
    checkSendable(state.remote, message);
    // A direct write is allowed just when nothing is queued; otherwise this message would overtake
    // earlier bytes or land inside a frame.
    if (state.queuedStart == state.queued.size()) {
        // Header and body in one system call, with no copy, when the pipe
        // takes them; only what it does not take is queued.
        FrameHeader header = encodeHeader(frameLength(message.size()));
        iovec parts[] = {{header.data(), frameHeaderSize}, {const_cast<char*>(message.data()), message.size()}};
        const std::size_t written = writeNow(state.worker.input.get(), parts, 2);
        if (written == frameHeaderSize + message.size()) {
            return;
        }
        // The pipe may stop anywhere. Cut inside the header, the header's rest and the whole
        // message are queued. Cut later, the body's rest is: for 10 bytes with written at
        // frameHeaderSize + 4, substr(4) queues the last 6.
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
    // No header is added and no length checked: the caller answers for the framing.
    state_->queued.append(bytes);
    drain(*this, deadline);
}

void WorkerProcess::post(std::string_view message)
{
    // Checked before anything is appended, so a refused message leaves the queue as it was.
    checkSendable(state_->remote, message);
    const FrameHeader header = encodeHeader(frameLength(message.size()));
    state_->queued.append(reinterpret_cast<const char*>(header.data()), frameHeaderSize).append(message);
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
    // A partial write moves queuedStart and leaves the string alone, which saves shifting the rest
    // each time. Of 100 queued bytes, a pipe that takes 60 and then 0 leaves queuedStart at 60 and
    // returns false; the next call resumes there.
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
        // Asked before the wait, because the descriptor may be closed by now and no more input
        // would come.
        if (outputEnded()) {
            return std::nullopt;
        }
        awaitReady(state_->worker.output.get(), POLLIN, deadline, "timed out waiting for a message from the worker");
    }
}

std::optional<std::string> WorkerProcess::tryReceive()
{
    return state_->receiveWith([this] { return state_->received.next(); });
}

std::optional<std::string_view> WorkerProcess::tryReceiveBytes()
{
    return state_->receiveWith([this]() -> std::optional<std::string_view> {
        const std::string_view passed = state_->received.pass();
        // An empty view must become nullopt: receiveWith takes an engaged optional as a result and
        // would return it without reading the pipe.
        return passed.empty() ? std::nullopt : std::optional(passed);
    });
}

bool WorkerProcess::outputEnded() const noexcept
{
    return state_->endOfOutput && state_->received.empty();
}

std::size_t WorkerProcess::queued() const noexcept
{
    // Counts bytes, headers included, not messages.
    return state_->queued.size() - state_->queuedStart;
}

std::size_t WorkerProcess::buffered() const noexcept
{
    return state_->received.held();
}

void WorkerProcess::closeInput()
{
    // Unsent bytes are dropped with the pipe, so a caller who wants them delivered flushes first.
    // A later flush finds an empty queue and does not write to the closed descriptor.
    state_->worker.input.reset();
    state_->queued.clear();
    state_->queuedStart = 0;
}

void WorkerProcess::closeOutput()
{
    state_->stopReading();
}

std::optional<ExitResult> WorkerProcess::wait(std::chrono::milliseconds timeout)
{
    return state_->worker.process.wait(timeout);
}

ExitResult WorkerProcess::kill()
{
    return state_->worker.process.kill();
}

std::string WorkerProcess::capturedErrorEnd() const
{
    // Fed under reportScriptErrors with standard error captured; launchFor wraps the output
    // handler in no other case.
    return state_->errorTail->text();
}

std::uint64_t WorkerProcess::maxMessage() const noexcept
{
    return state_->maxMessage;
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
