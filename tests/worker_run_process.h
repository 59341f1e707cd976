#pragma once

// worker-run started by the tests: to its end on files, or live on pipes of
// the test's own.

#include "frames/frame_decoder.h"
#include "start/launch.h"
#include "support.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace worker::testing {

// What worker-run says of a status 3.
inline const std::string runFailed
    = "worker-run: the script failed while running, or called os.exit(3) (status 3)\n";

// What the script runner writes of an error('...') that `script`'s main chunk
// raised at `line`: its message and traceback.
inline std::string raisedIn(const std::string& script, int line, const std::string& message)
{
    const std::string at = script + ":" + std::to_string(line) + ":";
    return at + " " + message + "\nstack traceback:\n\t[C]: in function 'error'\n\t" + at + " in main chunk\n";
}

// What a program said on standard error, without the lines of the
// sanitizers' runtime: LeakSanitizer's check at worker-run's exit may meet a
// pool thread that was joined but is not yet gone from the kernel, and say
// "Unable to get registers from thread".
inline std::string withoutSanitizerLines(const std::string& errors)
{
    std::string kept;
    for (std::size_t start = 0; start < errors.size();) {
        const std::size_t end = std::min(errors.find('\n', start), errors.size() - 1) + 1;
        if (errors.compare(start, 2, "==") != 0) {
            kept.append(errors, start, end - start);
        }
        start = end;
    }
    return kept;
}

// `text` with each SCRIPT in it the path of the script.
inline std::string withScript(std::string text, const std::string& script)
{
    for (std::size_t at = text.find("SCRIPT"); at != std::string::npos; at = text.find("SCRIPT", at + script.size())) {
        text.replace(at, 6, script);
    }
    return text;
}

inline CommandResult workerRun(std::vector<std::string> arguments, std::string_view input = "")
{
    arguments.insert(arguments.begin(), WORKER_RUN_BINARY);
    return runCommand(arguments, input);
}

// worker-run started on pipes of the test's own, for tests that watch its
// streams while it runs. The test's ends are non-blocking.
struct LiveRun {
    parent::Launched launched; // its standard input and output
    parent::UniqueFd errors;   // its standard error
};

inline LiveRun startWorkerRun(std::vector<std::string> arguments, int inputPipeSize = 0)
{
    arguments.insert(arguments.begin(), WORKER_RUN_BINARY);
    parent::Pipe errors = parent::makePipe();
    parent::setNonBlocking(errors.readEnd.get(), true);
    parent::Launch launch;
    launch.commandLine = [arguments](int, int) { return arguments; };
    launch.onStandardStreams = true;
    launch.input.size = inputPipeSize;
    launch.process.controls.standardError = parent::StreamTarget::duplicateOf(errors.writeEnd.get());
    return {parent::launch(launch), std::move(errors.readEnd)};
}

// `line` `count` times over.
inline std::string repeated(std::string_view line, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += line;
    }
    return text;
}

// The frames of `bodies`, one after another, as raw mode carries them.
inline std::string frames(const std::vector<std::string>& bodies)
{
    std::string stream;
    for (const std::string& body : bodies) {
        stream += parent::encodeFrame(body);
    }
    return stream;
}

} // namespace worker::testing
