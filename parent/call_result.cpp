/*
 * Turns the outcome of a call into text for a person to read, chosen by its kind, with the
 * result's own error text added for the kinds that carry one.
 */
#include <worker/call_result.h>

namespace worker::parent {

std::string describe(const CallResult& result)
{
    switch (result.kind) {
    case CallResult::Kind::Replied:
        return "replied";
    case CallResult::Kind::WorkerEnded:
        // The ending is dereferenced only when the error text is empty, so a result of this kind
        // must hold one or the other.
        return "the worker ended first: " + (result.error.empty() ? describe(*result.ending) : result.error)
            + (result.scriptError.empty() ? "" : ":\n" + result.scriptError);
    case CallResult::Kind::TimedOut:
        return "timed out; the worker was killed";
    case CallResult::Kind::NotStarted:
        return "no worker could be started: " + result.error;
    case CallResult::Kind::Cancelled:
        return "the pool shut down first";
    case CallResult::Kind::StrayMessage:
        return "the script sent a message no request asked for";
    case CallResult::Kind::PoolFailed:
        return "the pool failed: " + result.error;
    case CallResult::Kind::ConnectionLost:
        return result.error;
    case CallResult::Kind::TooLarge:
        return "the reply was refused and the worker killed: " + result.error;
    case CallResult::Kind::Unanswered:
        return "the worker ended before answering; it may have read the request";
    }
    return "unknown result";
}

} // namespace worker::parent
