#pragma once

#include "confinement/seccomp_program.h"

namespace worker::parent {

// A seccomp filter that holds each exec of the worker's process
// (SECCOMP_RET_USER_NOTIF) for the worker's reaper to decide: the reaper
// lets the first through, the worker's own start, and refuses every later
// one with EPERM. A filter alone cannot count; the reaper can.
class ExecSupervision {
public:
    // Whether the running kernel can hold a call for a supervisor.
    static bool available() noexcept;

    // Throws std::system_error when libseccomp fails.
    static ExecSupervision build();

    // In the child, after no_new_privs and before the exec: installs the
    // filter and sends its listener to the reaper over `socket`, which it
    // closes. Async-signal-safe; 0 or an errno.
    int install(int socket) const noexcept;

private:
    static SeccompProgram compile();

    explicit ExecSupervision(SeccompProgram program)
        : program_(std::move(program))
    {
    }

    SeccompProgram program_;
};

} // namespace worker::parent
