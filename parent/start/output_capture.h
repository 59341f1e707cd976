#pragma once

#include "posix/unique_fd.h"

#include <worker/process_controls.h>

#include <array>
#include <string>
#include <thread>

namespace worker::parent {

// Reads the worker's captured standard output and error on a thread of its
// own, so a script that prints never waits on the parent's message calls,
// and hands each line to the handler.
class OutputCapture {
public:
    // Either stream may be empty (not captured).
    OutputCapture(UniqueFd output, UniqueFd error, ScriptOutputHandler handler);
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    ~OutputCapture();

    // Once the worker has ended: hands over what it wrote and not yet read,
    // and stops. What a process the worker left behind writes later is not
    // read.
    void finish() noexcept;

private:
    struct Stream {
        UniqueFd fd;
        std::string pending; // the start of a line not yet ended
    };
    void run() noexcept;
    // Reads what is there now; false at end of file.
    bool readSome(ScriptStream which) noexcept;
    void deliverLines(ScriptStream which, bool ended) noexcept;

    std::array<Stream, 2> streams_;
    ScriptOutputHandler handler_;
    UniqueFd stop_; // an eventfd: readable once finish() is called
    std::thread thread_;
};

} // namespace worker::parent
