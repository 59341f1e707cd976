#pragma once

#include "start/launch.h"

#include <worker/parent.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace worker::testing {

struct WrappedWorkerOptions {
    // The command that execs the worker with the arguments after it: `env`
    // to preload the fault shim, `sh` to lower a limit first.
    std::vector<std::string> wrapper;
    std::string script;
    // Already in the inbound pipe when the worker starts, so that each of
    // its frames is wholly there for the first read.
    std::string waiting;
    // End of file after `waiting`.
    bool inputClosed = false;
    bool nonBlockingInbound = false;
    bool nonBlockingOutbound = false;
    // Capacity of the inbound pipe (F_SETPIPE_SZ); 0 keeps the default.
    int inboundPipeSize = 0;
};

// A worker started through a wrapper command on pipes of the test's making.
// The test's ends are non-blocking and every wait is bounded; destroying it
// kills a worker that still runs.
class WrappedWorker {
public:
    static constexpr std::chrono::milliseconds timeout{20000};

    explicit WrappedWorker(const WrappedWorkerOptions& options);

    void sendBytes(std::string_view bytes);
    void closeInput() { worker_.input.reset(); }
    // The next whole message; nothing once the worker's output has ended.
    std::optional<std::string> receive();
    // How the worker ended; fails the test and kills it if it does not end.
    parent::ExitResult waitForExit();
    pid_t pid() const noexcept { return worker_.process.pid(); }

private:
    parent::Launched worker_;
};

// Runs `send` on a thread of its own, so that the test can receive
// meanwhile; the thread is joined when the result is destroyed, and a failure
// to send fails the test.
std::jthread sendingInBackground(std::function<void()> send);

} // namespace worker::testing
