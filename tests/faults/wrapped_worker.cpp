#include "wrapped_worker.h"

#include "frames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <system_error>

namespace worker::testing {

WrappedWorker::WrappedWorker(const WrappedWorkerOptions& options)
{
    parent::Pipe inbound = parent::makePipe();
    parent::Pipe outbound = parent::makePipe();
    if (options.inboundPipeSize > 0 && ::fcntl(inbound.writeEnd.get(), F_SETPIPE_SZ, options.inboundPipeSize) < 0) {
        throw std::system_error(errno, std::generic_category(), "F_SETPIPE_SZ");
    }
    parent::setNonBlocking(inbound.writeEnd.get(), true);
    parent::setNonBlocking(outbound.readEnd.get(), true);
    parent::setNonBlocking(inbound.readEnd.get(), options.nonBlockingInbound);
    parent::setNonBlocking(outbound.writeEnd.get(), options.nonBlockingOutbound);
    parent::writeAll(inbound.writeEnd.get(), options.waiting, timeout);
    if (options.inputClosed) {
        inbound.writeEnd.reset();
    }

    std::vector<std::string> argv = options.wrapper;
    argv.insert(argv.end(),
        {WORKER_BINARY, std::to_string(inbound.readEnd.get()), std::to_string(outbound.writeEnd.get()),
            options.script});
    process_ = parent::ChildProcess::spawn(argv, {{inbound.readEnd.get(), outbound.writeEnd.get()}});
    // The worker's ends are its own now; keeping copies would hide end of file.
    toWorker_ = std::move(inbound.writeEnd);
    fromWorker_ = std::move(outbound.readEnd);
}

void WrappedWorker::sendBytes(std::string_view bytes)
{
    parent::writeAll(toWorker_.get(), bytes, timeout);
}

std::optional<std::string> WrappedWorker::receive()
{
    return parent::readFrame(fromWorker_.get(), timeout);
}

parent::ExitResult WrappedWorker::waitForExit()
{
    if (const std::optional<parent::ExitResult> result = process_.wait(timeout)) {
        return *result;
    }
    ADD_FAILURE() << "the worker did not end within " << timeout.count() << " ms";
    return process_.kill();
}

std::jthread sendingInBackground(std::function<void()> send)
{
    return std::jthread([send = std::move(send)] {
        try {
            send();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "sending to the worker: " << error.what();
        }
    });
}

} // namespace worker::testing
