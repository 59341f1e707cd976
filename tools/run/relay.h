#pragma once

#include "run_options.h"
#include "stop_signals.h"
#include "stream_formats.h"

#include <worker/parent.h>

#include <cstddef>
#include <optional>
#include <string>

namespace worker::run {

class FarEndLink;

// How one worker's run ended.
struct RelayEnd {
    // How the worker ended; nothing when a deadline passed first and it was
    // killed.
    std::optional<parent::ExitResult> result{};
    // That deadline was the end of the grace period, not the time-out.
    bool graceRanOut = false;
    // The last stop signal that came; each was passed on to the worker.
    std::optional<int> stopSignal{};
    // Nobody read standard output any more; the worker's output was closed,
    // so that its next message meets a broken pipe.
    bool outputClosed = false;
    // Bytes at the end of standard input that made no whole message, and
    // were dropped.
    std::size_t unfinishedInput = 0;
    // Why a message from the worker was refused (MessageTooLarge), which
    // sent the worker SIGKILL; empty when none was.
    std::string refused{};
};

// Starts the worker the options give and carries messages from standard
// input to it and from it to standard output, both at once, until its
// output ends; then closes its input and waits for it to end, killing it
// when the time-out passes first. Once the parent is gone (standard input
// ends, or standard output breaks), the grace period runs, and ends the
// worker the same way. A stop signal goes on to the worker; once the worker
// has ended, what it still had to say is dropped. Throws std::system_error
// when worker-run itself fails, having killed the worker. With a far end's
// link, standard output starts with the far end's announcement and carries
// its beats, and a silent parent is gone too.
RelayEnd runOneWorker(
    const RunOptions& options, StreamFormat& format, StopSignals& stopSignals, FarEndLink* link = nullptr);

// worker-run's exit status for that end, at either end of a connection.
int exitStatus(const RelayEnd& end);

} // namespace worker::run
