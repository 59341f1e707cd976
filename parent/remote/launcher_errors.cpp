/*
 * Keeps the last line a remote worker's launcher wrote on standard error and joins it to the
 * launcher's ending in a message. watchingLauncherErrors puts a handler in the worker's options
 * that stores each line under a lock, and remoteEnding takes the line as its caller read it.
 */
#include "remote/launcher_errors.h"

#include "posix/io.h"

#include <cstring>
#include <unistd.h>

namespace worker::parent {

// For a line of nothing but carriage returns the search gives npos, and npos + 1 wraps to 0, so an
// empty line is stored.
void LastErrorLine::set(std::string_view line)
{
    const std::lock_guard guard(lock_);
    // ssh on a pseudo-terminal ends its lines with a carriage return.
    line_ = line.substr(0, line.find_last_not_of('\r') + 1);
}

std::string LastErrorLine::get() const
{
    const std::lock_guard guard(lock_);
    return line_;
}

std::string launcherEnding(const ExitResult& ending)
{
    if (const auto signal = ending.signal()) {
        return "the launcher was killed by signal " + std::to_string(*signal) + " (" + strsignal(*signal) + ")";
    }
    if (ending.kind == ExitResult::Kind::Unknown) {
        return "the launcher ended with a status nobody can know";
    }
    return "the launcher exited with status " + std::to_string(ending.value);
}

std::string remoteEnding(const ExitResult& ending, const std::string& lastLine)
{
    if (ending.status()) {
        return {};
    }
    return launcherEnding(ending) + (lastLine.empty() ? "" : ": " + lastLine);
}

std::optional<WorkerOptions> watchingLauncherErrors(const WorkerOptions& worker, std::shared_ptr<LastErrorLine> into)
{
    const StreamTarget& errors = worker.controls.standardError;
    if (!worker.remote || (errors.kind != StreamTarget::Kind::Inherit && errors.kind != StreamTarget::Kind::Capture)) {
        return std::nullopt;
    }
    // A copy, so the caller's options keep their own target and handler.
    WorkerOptions watching = worker;
    watching.controls.standardError = StreamTarget::capture();
    watching.controls.onScriptOutput = [into = std::move(into), passOn = worker.controls.onScriptOutput](
                                           ScriptStream stream, std::string_view line) {
        if (passOn) {
            passOn(stream, line);
        } else {
            // An exception from the write must not leave the handler, or the line would not reach
            // `into`.
            try {
                writeAll(STDERR_FILENO, std::string(line) + '\n', Deadline(forever), "standard error");
            } catch (const std::exception&) {
                // Standard error is gone; the line still counts below.
            }
        }
        // The handler may be given lines of other streams too; they are passed on but not kept.
        if (stream == ScriptStream::Error) {
            into->set(line);
        }
    };
    return watching;
}

} // namespace worker::parent
