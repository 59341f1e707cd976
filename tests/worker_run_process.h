#pragma once

// worker-run started by the tests: to its end on files, or live on pipes of
// the test's own.

#include "frames/frame_decoder.h"
#include "start/launch.h"
#include "support.h"

#include <string>
#include <string_view>
#include <vector>

namespace worker::testing {

// What worker-run says of a status 3, and how a script shows its error.
inline const std::string runFailed
    = "worker-run: the script failed while running, or called os.exit(3) (status 3); the worker prints no error:"
      " to see it, run the script's code under xpcall(main, debug.traceback) and write the message to io.stderr\n";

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
