#pragma once

// What became of one request sent to a worker: its reply, or why there is
// none. Calls on one worker (<worker/caller.h>) and pools (<worker/pool.h>)
// both answer with it.

#include <worker/parent.h>

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

namespace worker::parent {

struct CallResult {
    enum class Kind {
        Replied,      // `reply` holds the worker's answer
        // The worker ended before it answered; `ending` says how. For a
        // remote worker whose launcher's status may be the launcher's own,
        // `error` says what is known: "the launcher exited with status 255",
        // and the launcher's last line.
        WorkerEnded,
        TimedOut,     // the time-out passed first, and the worker was killed
        NotStarted,   // a pool could not start a worker for it; `error` says why
        Cancelled,    // a pool shut down before the request was answered
        StrayMessage, // a message no request asked for was waiting before it was sent; the worker was killed
        PoolFailed,   // the pool's own handling of it failed (`error` says how); its worker was replaced
        TooLarge,     // the reply was longer than WorkerOptions::maxMessage (`error` says how long); the worker was
                      // killed, `ending` says so
        // A remote worker's connection went silent before the reply (`error`
        // says so, and for how long); its launcher was killed. The remote worker may
        // have run the request.
        ConnectionLost,
        // A pool had written it to a worker behind the request being
        // answered, and the worker ended first (`ending`, when known, says
        // how): it may have read the request and run part of it.
        Unanswered,
    };

    Kind kind;
    std::string reply;
    std::optional<ExitResult> ending;
    std::string error;
    // For a worker that ended with its script's failure (status 3) under
    // WorkerOptions::reportScriptErrors with a captured standard error: the
    // last lines it wrote there, the uncaught error's message and traceback.
    std::string scriptError = {};
    // From a pool: the worker that answered or failed it (its reaper's pid
    // under the namespaces layer; 0 when no worker had it), and the index
    // of that worker's host in PoolOptions::hosts (0 without hosts).
    pid_t workerPid = 0;
    std::size_t host = 0;

    static CallResult replied(std::string reply) { return {Kind::Replied, std::move(reply), std::nullopt, {}}; }
    static CallResult workerEnded(const ExitResult& ending) { return {Kind::WorkerEnded, {}, ending, {}}; }
    static CallResult timedOut() { return {Kind::TimedOut, {}, std::nullopt, {}}; }
    static CallResult notStarted(std::string error) { return {Kind::NotStarted, {}, std::nullopt, std::move(error)}; }
    static CallResult cancelled() { return {Kind::Cancelled, {}, std::nullopt, {}}; }
    static CallResult strayMessage() { return {Kind::StrayMessage, {}, std::nullopt, {}}; }
    static CallResult poolFailed(std::string error) { return {Kind::PoolFailed, {}, std::nullopt, std::move(error)}; }
    static CallResult connectionLost(std::string error)
    {
        return {Kind::ConnectionLost, {}, std::nullopt, std::move(error)};
    }
    static CallResult tooLarge(std::string error, const ExitResult& ending)
    {
        return {Kind::TooLarge, {}, ending, std::move(error)};
    }

    static CallResult unanswered(std::optional<ExitResult> ending)
    {
        return {Kind::Unanswered, {}, std::move(ending), {}};
    }

    bool ok() const noexcept { return kind == Kind::Replied; }
    // The same outcome, whichever worker had the request.
    bool operator==(const CallResult& other) const
    {
        return kind == other.kind && reply == other.reply && ending == other.ending && error == other.error
            && scriptError == other.scriptError;
    }
};

// What happened, as a phrase: "replied", "the worker ended first: the worker
// was killed by signal 9 (Killed)" (and for a script's failure, its error
// after a colon and a newline, when `scriptError` holds it), "timed out; the worker was killed", "no
// worker could be started: cannot start /opt/worker: No such file or
// directory", "the pool shut down first", "the script sent a message no
// request asked for", "the pool failed: poll: Cannot allocate memory", "the
// reply was refused and the worker killed: the worker sent a message of
// 268435456 bytes, over the limit of 67108864 bytes", "the connection to the
// remote worker was silent for 5000 ms; its launcher was killed", "the
// worker ended before answering; it may have read the request".
std::string describe(const CallResult& result);

} // namespace worker::parent
