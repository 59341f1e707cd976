/*
 * Turns a test's options into a launch description, starts the worker from it, and then exchanges
 * bytes and frames over the worker's pipes, with each wait bounded by the same timeout.
 */
#include "wrapped_worker.h"

#include "frames.h"

#include <gtest/gtest.h>

namespace worker::testing {

WrappedWorker::WrappedWorker(const WrappedWorkerOptions& options)
{
    parent::Launch launch;
    launch.prefix = options.wrapper;
    launch.commandLine = parent::descriptorsBetween({WORKER_BINARY}, {options.script});
    launch.input.size = options.inboundPipeSize;
    launch.input.childNonBlocking = options.nonBlockingInbound;
    launch.output.childNonBlocking = options.nonBlockingOutbound;
    launch.queuedInput = options.waiting;
    launch.closeInput = options.inputClosed;
    worker_ = parent::launch(launch);
}

void WrappedWorker::sendBytes(std::string_view bytes)
{
    writeAll(worker_.input.get(), bytes, timeout);
}

std::optional<std::string> WrappedWorker::receive()
{
    return readFrame(worker_.output.get(), timeout);
}

parent::ExitResult WrappedWorker::waitForExit()
{
    if (const std::optional<parent::ExitResult> result = worker_.process.wait(timeout)) {
        return *result;
    }
    ADD_FAILURE() << "the worker did not end within " << timeout.count() << " ms";
    // Killing it still yields an exit result, so the caller's comparison goes on after the
    // recorded failure.
    return worker_.process.kill();
}

std::jthread sendingInBackground(std::function<void()> send)
{
    return std::jthread([send = std::move(send)] {
        // An exception leaving a thread's function calls std::terminate, which would end the whole
        // test program instead of failing one test.
        try {
            send();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "sending to the worker: " << error.what();
        }
    });
}

} // namespace worker::testing
