#include "worker_process.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>

namespace worker::parent {

WorkerProcess::WorkerProcess(const WorkerOptions& options)
{
    Pipe inbound = makePipe();
    Pipe outbound = makePipe();
    if (options.outboundPipeSize > 0 && ::fcntl(outbound.writeEnd.get(), F_SETPIPE_SZ, options.outboundPipeSize) < 0) {
        throw std::system_error(errno, std::generic_category(), "F_SETPIPE_SZ");
    }
    setNonBlocking(inbound.readEnd.get(), options.nonBlockingInbound);
    setNonBlocking(outbound.writeEnd.get(), options.nonBlockingOutbound);
    setNonBlocking(inbound.writeEnd.get(), true);
    setNonBlocking(outbound.readEnd.get(), true);

    std::vector<std::string> argv{options.workerBinary, std::to_string(inbound.readEnd.get()),
                                  std::to_string(outbound.writeEnd.get()), options.script};
    argv.insert(argv.end(), options.extraArguments.begin(), options.extraArguments.end());
    process_ = ChildProcess::spawn(argv, {{inbound.readEnd.get(), outbound.writeEnd.get()}, options.ignoreSigpipe});
    // The worker's ends are its own now; keeping copies would hide end of file.
    toWorker_ = std::move(inbound.writeEnd);
    fromWorker_ = std::move(outbound.readEnd);
}

void WorkerProcess::send(std::string_view message, std::chrono::milliseconds timeout)
{
    writeAll(toWorker_.get(), encodeFrame(message), timeout);
}

void WorkerProcess::sendBytes(std::string_view bytes, std::chrono::milliseconds timeout)
{
    writeAll(toWorker_.get(), bytes, timeout);
}

std::optional<std::string> WorkerProcess::receive(std::chrono::milliseconds timeout)
{
    return readFrame(fromWorker_.get(), timeout);
}

} // namespace worker::parent
