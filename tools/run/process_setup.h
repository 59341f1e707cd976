#pragma once

// What worker-run puts right in the process it inherited, first thing in
// main, before it opens anything or starts a child.

namespace worker::run {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing worker-run opens later takes a standard stream's number (one of
// its pipes, which it would then poll as its input, say). Throws
// std::system_error.
void openMissingStandardStreams();

// Sets SIGCHLD back to its default. Ignored (as many daemons leave it, and
// the shells they start pass it on), it would have the kernel reap
// worker-run's children itself, and waiting for a worker would fail.
void restoreChildSignal();

} // namespace worker::run
