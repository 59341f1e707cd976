/*
 * Points a worker's start at a script runner by way of its environment, and keeps the end of the
 * worker's error output for later. The handler made by keeping() stands in front of the parent's
 * own handler. add() and text() share one buffer under a mutex, so the text may be asked for while
 * lines still arrive on another thread.
 */
#include "script_errors.h"

#include <unistd.h>

namespace worker::parent {

void runUnderScriptRunner(const std::string& script, ProcessControls& controls)
{
    constexpr std::string_view variable = "WORKER_RUN_SCRIPT=";
    std::vector<std::string> environment;
    if (controls.environment) {
        environment = *controls.environment;
    } else if (controls.confinement.clearEnvironment) {
        environment.emplace_back("PATH=/usr/bin:/bin");
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
    }
    // An entry given or inherited under the same name goes first, so the one appended below is the
    // only one left.
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(variable); });
    environment.push_back(std::string(variable) + script);
    controls.environment = std::move(environment);
    controls.confinement.allowRead.push_back(script);
}

ScriptOutputHandler ErrorTail::keeping(const std::shared_ptr<ErrorTail>& tail, ScriptOutputHandler handler)
{
    return [tail, handler = std::move(handler)](ScriptStream stream, std::string_view line) {
        if (stream == ScriptStream::Error) {
            tail->add(line);
        }
        handler(stream, line);
    };
}

void ErrorTail::add(std::string_view line)
{
    const std::lock_guard lock(mutex_);
    if (!text_.empty()) {
        text_ += '\n';
    }
    text_ += line;
    // With 16384 bytes kept and 16400 held, the search starts at byte 16; a newline at byte 40
    // makes the first 41 bytes go.
    if (text_.size() > kept) {
        // Whole lines stay, unless the last alone is longer.
        const std::size_t newline = text_.find('\n', text_.size() - kept);
        text_.erase(0, newline == std::string::npos ? text_.size() - kept : newline + 1);
    }
}

std::string ErrorTail::text() const
{
    const std::lock_guard lock(mutex_);
    return text_;
}

} // namespace worker::parent
