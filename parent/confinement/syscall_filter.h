#pragma once

#include <linux/filter.h>
#include <vector>

namespace worker::parent {

// The seccomp filter a confined worker runs under: built with libseccomp in
// the parent, kept as the BPF program it compiles to, and installed in the
// child as the last step before exec.
//
// It denies what a worker never needs, with EPERM rather than a kill so that
// a script gets a Lua error: creating sockets and processes (clone without
// CLONE_THREAD; clone3 answers ENOSYS, since a filter cannot read its flags,
// and glibc then falls back to clone), ptrace and reading other processes'
// memory, mounting and namespaces, keyrings, BPF, perf events, io_uring,
// loading kernels or modules. Everything the worker itself does, LuaJIT's
// machine code included, is left alone, and so is execve, which the worker's
// own start needs; the Landlock layer decides what may be executed.
class SyscallFilter {
public:
    // Whether the running kernel takes seccomp filters.
    static bool available() noexcept;

    // Throws std::system_error when libseccomp fails.
    static SyscallFilter build();

    // In the child, after no_new_privs: async-signal-safe; 0 or an errno.
    int install() const noexcept;

private:
    std::vector<sock_filter> program_;
};

} // namespace worker::parent
