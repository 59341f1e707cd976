#pragma once

#include "run_options.h"
#include "stop_signals.h"

#include <chrono>

namespace worker::run {

// worker-run --far-end --grace=MS [--heartbeat=MS] SCRIPT: the far end of a
// remote shell or a cluster's task launcher, which a parent program started
// (see parent::RemoteWorker), with standard input and output the connection
// to it. Once its worker has started it says so with a beat (see
// parent/remote/link_beat.h) before anything else; then frames go both ways
// as in raw mode, the parent's beats taken out. Once the connection ends
// (standard input ends, standard output breaks, or, with a heartbeat, the
// parent is silent for silentBeats periods) the worker's input is closed
// and it has the grace period to end; then it is killed, however busy its
// script, so it never outlives its connection. worker-run adds nothing to
// standard error, which carries the script's own words to the parent; the
// exit status says how the worker ended. Returns that status.
int runAtFarEnd(const RunOptions& options, StopSignals& stopSignals);

// The far end's side of the heartbeat: when a beat is due to the parent,
// and whether the parent has gone silent. Without a period, it never is.
class FarEndLink {
public:
    using Clock = std::chrono::steady_clock;

    explicit FarEndLink(std::chrono::milliseconds period);

    // Bytes came from the parent, or the relay is not reading what the
    // parent sends (so its silence says nothing).
    void heard() { heard_ = Clock::now(); }
    // Bytes went to the parent.
    void sent() { sent_ = Clock::now(); }
    bool beatDue() const;
    bool parentSilent() const;
    // For poll: until the next of these is due, at most `other`.
    int pollTimeout(int other) const;

private:
    const std::chrono::milliseconds period_;
    Clock::time_point heard_ = Clock::now();
    Clock::time_point sent_ = Clock::now();
};

} // namespace worker::run
