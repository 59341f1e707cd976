#pragma once

#include "posix/unique_fd.h"
#include "start/child_process.h"

#include <functional>
#include <string>
#include <vector>

namespace worker::parent {

// One of the two pipes a launched program talks on.
struct PipeOptions {
    // Capacity in bytes (F_SETPIPE_SZ); 0 keeps the system's default.
    int size = 0;
    // O_NONBLOCK on each end of the pipe.
    bool childNonBlocking = false;
    bool parentNonBlocking = true;
};

// How to start a program the way the worker is started: on two fresh pipes,
// one it reads and one it writes, whose numbers its command line carries.
// Whatever starts a worker, or a program that stands in for one, starts it
// through launch().
struct Launch {
    // A command that the program runs under and that execs the rest of the
    // command line: `env NAME=VALUE`, `sh -c '...; exec "$@"' sh`, a
    // confinement helper. Empty: the program is exec'd itself. Its first
    // word is a path, as is the program's.
    std::vector<std::string> prefix;
    // The program's command line, given the numbers under which the child
    // holds the end it reads and the end it writes.
    std::function<std::vector<std::string>(int readFd, int writeFd)> commandLine;
    PipeOptions input;  // the pipe the child reads
    PipeOptions output; // the pipe the child writes
    // In the input pipe before the child starts, so that the child's first
    // read finds all of it. It must fit the pipe.
    std::string queuedInput;
    // The input ends after queuedInput: the parent keeps no end of it.
    bool closeInput = false;
    // The pipes become the child's standard input and output rather than
    // descriptors of their own, and the command line is given 0 and 1: for a
    // prefix that carries the streams on, like a remote shell, or a program
    // that talks on them.
    bool onStandardStreams = false;
    // What else the child gets. The pipe ends are added to its inherited
    // descriptors, or become its standard input and output.
    ChildOptions process;
};

// The worker's form of command line: `before` (the program's path first),
// the number of the end the child reads, of the end it writes, then `after`.
std::function<std::vector<std::string>(int readFd, int writeFd)> descriptorsBetween(
    std::vector<std::string> before, std::vector<std::string> after);

// A launched program and the parent's ends of its pipes. The child's ends
// are closed in the parent, so each side sees the other's end of file.
struct Launched {
    ChildProcess process;
    UniqueFd input;  // written by the parent, read by the child; closed with Launch::closeInput
    UniqueFd output; // written by the child, read by the parent
};

// Throws std::system_error when a pipe or the child cannot be made, and
// std::length_error when the queued input does not fit the input pipe.
Launched launch(const Launch& launch);

} // namespace worker::parent
