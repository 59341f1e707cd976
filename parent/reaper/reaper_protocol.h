#pragma once

// What the worker's reaper and the library that starts it agree on: the
// descriptors it starts with, its command line, and the record it leaves of
// the worker's ending.
//
//     worker-reaper WORKER_PID
//
// WORKER_PID is the worker's process, the reaper's child, as the reaper's
// own PID namespace numbers it.

namespace worker::reaper {

// Written once, when the worker has ended: one Ending.
inline constexpr int endingFd = 3;
// A Unix socket on which the worker's process sends, before its exec, the
// listener of the seccomp filter that stops every exec but the first (an
// SCM_RIGHTS message of one byte), or which it closes without one.
inline constexpr int listenerFd = 4;

// The worker's ending as waitid() gives it: si_code (CLD_EXITED,
// CLD_KILLED or CLD_DUMPED) and si_status.
struct Ending {
    int code;
    int status;
};

} // namespace worker::reaper
