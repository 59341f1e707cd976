#include "syscall_filter.h"

#include "posix/unique_fd.h"

#include <cerrno>
#include <linux/seccomp.h>
#include <memory>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
namespace {

// Denied with EPERM, whatever their arguments.
const char* const denied[] = {
    // sockets: no network, no local sockets
    "socket",
    "socketpair",
    // processes
    "fork",
    "vfork",
    // other processes' memory and descriptors
    "ptrace",
    "process_vm_readv",
    "process_vm_writev",
    "pidfd_getfd",
    "kcmp",
    // mounting and namespaces
    "mount",
    "umount2",
    "pivot_root",
    "chroot",
    "move_mount",
    "open_tree",
    "fsopen",
    "fsconfig",
    "fsmount",
    "fspick",
    "mount_setattr",
    "unshare",
    "setns",
    // opening by handle, which passes by every path rule
    "name_to_handle_at",
    "open_by_handle_at",
    // kernel keyrings
    "add_key",
    "request_key",
    "keyctl",
    // BPF, perf events, io_uring, user-space page faults
    "bpf",
    "perf_event_open",
    "io_uring_setup",
    "io_uring_enter",
    "io_uring_register",
    "userfaultfd",
    // the kernel itself
    "kexec_load",
    "kexec_file_load",
    "init_module",
    "finit_module",
    "delete_module",
    "reboot",
    "swapon",
    "swapoff",
    "acct",
    "quotactl",
    "iopl",
    "ioperm",
};

// clone flags that make a namespace, denied even on a new thread.
const unsigned long namespaceFlags[] = {
    CLONE_NEWNS,
    CLONE_NEWCGROUP,
    CLONE_NEWUTS,
    CLONE_NEWIPC,
    CLONE_NEWUSER,
    CLONE_NEWPID,
    CLONE_NEWNET,
};

struct ContextRelease {
    void operator()(scmp_filter_ctx context) const noexcept { seccomp_release(context); }
};
using Context = std::unique_ptr<void, ContextRelease>;

// libseccomp returns a negated errno.
void check(int result, const char* call)
{
    if (result < 0) {
        throw std::system_error(
            -result, std::generic_category(), std::string("cannot build the seccomp filter: ") + call);
    }
}

int resolve(const char* name)
{
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) {
        throw std::system_error(EINVAL, std::generic_category(),
            std::string("cannot build the seccomp filter: unknown system call ") + name);
    }
    return number;
}

// clone's flags (its first argument) under `mask` equal `value`; what
// SCMP_A0 says, but without a compound literal, which C++ lacks.
scmp_arg_cmp flagsMasked(unsigned long mask, unsigned long value)
{
    return {0, SCMP_CMP_MASKED_EQ, mask, value};
}

} // namespace

bool SyscallFilter::available() noexcept
{
    std::uint32_t action = SECCOMP_RET_ERRNO;
    return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

SyscallFilter SyscallFilter::build()
{
    const Context context(seccomp_init(SCMP_ACT_ALLOW));
    if (!context) {
        throw std::system_error(ENOMEM, std::generic_category(), "cannot build the seccomp filter: seccomp_init");
    }
    const auto deny = [&](const char* name, std::uint32_t action, unsigned count, const scmp_arg_cmp* compare) {
        check(seccomp_rule_add_array(context.get(), action, resolve(name), count, compare), "seccomp_rule_add");
    };
    for (const char* name : denied) {
        deny(name, SCMP_ACT_ERRNO(EPERM), 0, nullptr);
    }
    // A new thread shares the worker's every limit; a new process is denied.
    const scmp_arg_cmp newProcess = flagsMasked(CLONE_THREAD, 0);
    deny("clone", SCMP_ACT_ERRNO(EPERM), 1, &newProcess);
    for (const unsigned long flag : namespaceFlags) {
        const scmp_arg_cmp newNamespace = flagsMasked(flag, flag);
        deny("clone", SCMP_ACT_ERRNO(EPERM), 1, &newNamespace);
    }
    deny("clone3", SCMP_ACT_ERRNO(ENOSYS), 0, nullptr);

    // libseccomp 2.5 exports the program only to a descriptor.
    const UniqueFd memory(::memfd_create("seccomp-filter", MFD_CLOEXEC));
    if (!memory) {
        throw std::system_error(errno, std::generic_category(), "cannot build the seccomp filter: memfd_create");
    }
    check(seccomp_export_bpf(context.get(), memory.get()), "seccomp_export_bpf");
    struct stat status {};
    if (::fstat(memory.get(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot build the seccomp filter: fstat");
    }
    SyscallFilter filter;
    filter.program_.resize(static_cast<std::size_t>(status.st_size) / sizeof(sock_filter));
    const std::size_t size = filter.program_.size() * sizeof(sock_filter);
    const ssize_t got = ::pread(memory.get(), filter.program_.data(), size, 0);
    if (got != static_cast<ssize_t>(size)) {
        throw std::system_error(
            got < 0 ? errno : EIO, std::generic_category(), "cannot build the seccomp filter: pread");
    }
    return filter;
}

int SyscallFilter::install() const noexcept
{
    const sock_fprog program{static_cast<unsigned short>(program_.size()), const_cast<sock_filter*>(program_.data())};
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0 ? 0 : errno;
}

} // namespace worker::parent
