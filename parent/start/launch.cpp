#include "start/launch.h"

#include "posix/io.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace worker::parent {
namespace {

// A pipe with its capacity and each end's mode set; `childReads` tells
// which end is the child's.
Pipe makePipeFor(const PipeOptions& options, bool childReads)
{
    Pipe pipe = makePipe();
    if (options.size > 0 && ::fcntl(pipe.writeEnd.get(), F_SETPIPE_SZ, options.size) < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot size a pipe: F_SETPIPE_SZ");
    }
    setNonBlocking(pipe.readEnd.get(), childReads ? options.childNonBlocking : options.parentNonBlocking);
    setNonBlocking(pipe.writeEnd.get(), childReads ? options.parentNonBlocking : options.childNonBlocking);
    return pipe;
}

// Fills the pipe before the child exists, so nothing waits: what does not fit
// now never would.
void queue(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        iovec part{const_cast<char*>(bytes.data()), bytes.size()};
        const IoResult result = writeSome(fd, &part, 1);
        if (result.kind == IoResult::Kind::WouldBlock) {
            throw std::length_error("the input queued before start does not fit the pipe");
        }
        if (result.kind == IoResult::Kind::Failed) {
            throw std::system_error(result.error, std::generic_category(), "cannot queue input for the child");
        }
        bytes.remove_prefix(result.count);
    }
}

} // namespace

std::function<std::vector<std::string>(int readFd, int writeFd)> descriptorsBetween(
    std::vector<std::string> before, std::vector<std::string> after)
{
    return [before = std::move(before), after = std::move(after)](int readFd, int writeFd) {
        std::vector<std::string> words = before;
        words.push_back(std::to_string(readFd));
        words.push_back(std::to_string(writeFd));
        words.insert(words.end(), after.begin(), after.end());
        return words;
    };
}

Launched launch(const Launch& launch)
{
    Pipe input = makePipeFor(launch.input, true);
    Pipe output = makePipeFor(launch.output, false);
    if (!launch.queuedInput.empty()) {
        // The parent's end may block; the queue must not wait on it.
        setNonBlocking(input.writeEnd.get(), true);
        queue(input.writeEnd.get(), launch.queuedInput);
        setNonBlocking(input.writeEnd.get(), launch.input.parentNonBlocking);
    }
    if (launch.closeInput) {
        input.writeEnd.reset();
    }

    ChildOptions process = launch.process;
    int readFd = input.readEnd.get();
    int writeFd = output.writeEnd.get();
    if (launch.onStandardStreams) {
        process.controls.standardInput = StreamTarget::duplicateOf(std::exchange(readFd, STDIN_FILENO));
        process.controls.standardOutput = StreamTarget::duplicateOf(std::exchange(writeFd, STDOUT_FILENO));
    } else {
        process.inherited.push_back(readFd);
        process.inherited.push_back(writeFd);
    }
    std::vector<std::string> argv = launch.prefix;
    const std::vector<std::string> commandLine = launch.commandLine(readFd, writeFd);
    argv.insert(argv.end(), commandLine.begin(), commandLine.end());

    Launched launched{ChildProcess::spawn(argv, process), std::move(input.writeEnd), std::move(output.readEnd)};
    // input.readEnd and output.writeEnd close here: they are the child's now,
    // and a copy kept would hide end of file.
    return launched;
}

} // namespace worker::parent
