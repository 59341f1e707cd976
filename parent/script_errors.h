#pragma once

#include <worker/process_controls.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace worker::parent {

// Makes `controls` run `script` under the script runner (which the worker
// is given in its place): the runner finds the script in WORKER_RUN_SCRIPT,
// and a confined worker may read it, as its box and Landlock would hold it
// in the runner's place.
void runUnderScriptRunner(const std::string& script, ProcessControls& controls);

// The end of a worker's captured standard error, where the script runner
// writes an uncaught error's message and traceback last: the lines of the
// last `kept` bytes, whole lines only but for a last line longer than that.
class ErrorTail {
public:
    static constexpr std::size_t kept = 16 * 1024;

    // Hands every line on to the parent's own handler, keeping the error
    // stream's.
    static ScriptOutputHandler keeping(const std::shared_ptr<ErrorTail>& tail, ScriptOutputHandler handler);
    std::string text() const;

private:
    void add(std::string_view line);

    mutable std::mutex mutex_;
    std::string text_;
};

} // namespace worker::parent
