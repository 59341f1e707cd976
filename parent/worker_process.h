#pragma once

#include "child_process.h"
#include "frames.h"
#include "unique_fd.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace worker::parent {

struct WorkerOptions {
    std::string workerBinary;
    std::string script;
    std::vector<std::string> extraArguments;
    // O_NONBLOCK on the worker's own ends, set before it starts.
    bool nonBlockingInbound = false;
    bool nonBlockingOutbound = false;
    bool ignoreSigpipe = false;
    // Capacity of the outbound pipe in bytes (F_SETPIPE_SZ); 0 keeps the default.
    int outboundPipeSize = 0;
};

// A running worker and the parent's ends of its two pipes. The parent's ends
// are non-blocking, so every operation here is bounded by its time-out.
class WorkerProcess {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{10000};

    explicit WorkerProcess(const WorkerOptions& options);

    void send(std::string_view message, std::chrono::milliseconds timeout = defaultTimeout);
    // The next message; nothing once the worker has closed its outbound end.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = defaultTimeout);

    // Bytes as they are, for writing frames in pieces.
    void sendBytes(std::string_view bytes, std::chrono::milliseconds timeout = defaultTimeout);

    // Tells the script that input has ended: receiveMessage returns nil.
    void closeInput() { toWorker_.reset(); }
    // Stops reading what the worker sends.
    void closeOutput() { fromWorker_.reset(); }

    std::optional<ExitResult> wait(std::chrono::milliseconds timeout = defaultTimeout)
    {
        return process_.wait(timeout);
    }

    int toWorkerFd() const noexcept { return toWorker_.get(); }
    int fromWorkerFd() const noexcept { return fromWorker_.get(); }
    ChildProcess& process() noexcept { return process_; }

private:
    UniqueFd toWorker_;
    UniqueFd fromWorker_;
    ChildProcess process_;
};

} // namespace worker::parent
