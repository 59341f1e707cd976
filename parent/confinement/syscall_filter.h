#pragma once

#include "confinement/seccomp_program.h"

namespace worker::parent {

// The seccomp filter a confined worker runs under: an allow-list of the
// system calls that the worker, LuaJIT (its machine code included), the
// standard libraries, threads and the start-up need, some only in their
// harmless forms. Every other call fails with EPERM rather than a kill, so
// that a script gets a Lua error; clone3, which glibc tries first and whose
// flags a filter cannot read, fails with ENOSYS, and glibc falls back to
// clone. Calls of another ABI (i386, x32) kill the worker. The list, with
// why each entry is there, is in syscall_filter.cpp.
class SyscallFilter {
public:
    // Whether the running kernel takes seccomp filters.
    static bool available() noexcept;

    // Throws std::system_error when libseccomp fails.
    static SyscallFilter build();

    // In the child, after no_new_privs: async-signal-safe; 0 or an errno.
    int install() const noexcept;

private:
    static SeccompProgram compile();

    explicit SyscallFilter(SeccompProgram program)
        : program_(std::move(program))
    {
    }

    SeccompProgram program_;
};

} // namespace worker::parent
