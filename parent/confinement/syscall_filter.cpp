#include "confinement/syscall_filter.h"

#include <cerrno>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
namespace {

// Allowed whatever their arguments.
const char* const allowed[] = {
    // The worker's own exec, the dynamic loader mapping its libraries, and
    // the C library setting up the main thread. Under the namespaces layer
    // the reaper lets only this first exec through.
    "execve",
    "brk",
    "mmap",
    "munmap",
    "mprotect", // LuaJIT's machine code too
    "mremap",   // the channel's body buffer, realloc
    "madvise",  // the allocator, and a thread's stack when it ends
    "access",   // the loader looks for /etc/ld.so.preload
    "arch_prctl",
    "set_tid_address",
    "set_robust_list",
    "rseq",
    "getrandom", // the C library's and LuaJIT's seeds
    // Files: io, loadfile and dofile, require, ffi.load, and the loader.
    "read",
    "pread64",
    "write",
    "writev", // the channel's frames
    "lseek",
    "close",
    "newfstatat", // stat, fstat and lstat
    "fcntl",
    "readlink", // the sanitizers' runtime reads /proc/self/exe
    "unlink",   // os.remove
    "rmdir",
    "rename", // os.rename
    // io.popen and os.execute, which then fail where they would fork.
    "pipe2",
    "wait4",
    // The clocks, where the vDSO does not answer, and sleep.
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "time",
    "clock_nanosleep",
    "poll", // the channel waits for its pipe
    // Threads and signals.
    "futex",
    "sched_getaffinity", // pthread_getattr_np, which the sanitizers' runtime asks of each thread
    "exit",
    "exit_group",
    "sched_yield",
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "sigaltstack", // the sanitizers' runtime
    "tgkill",      // raise() and abort(), so that SIGABRT ends the worker as it should
    "getpid",
    "gettid",
};

// clone flags that make a namespace.
constexpr unsigned long namespaceFlags
    = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
// A creation mode that would make a set-user-ID or set-group-ID file.
constexpr unsigned long setIdBits = S_ISUID | S_ISGID;

int resolve(const char* name)
{
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) {
        throw std::system_error(EINVAL, std::generic_category(),
            std::string("cannot build the seccomp filter: unknown system call ") + name);
    }
    return number;
}

// Argument `index` under `mask` equals `value`; what SCMP_Ax_64 says, but
// without a compound literal, which C++ lacks.
scmp_arg_cmp argument(unsigned index, unsigned long mask, unsigned long value)
{
    return {index, SCMP_CMP_MASKED_EQ, mask, value};
}

} // namespace

bool SyscallFilter::available() noexcept
{
    std::uint32_t action = SECCOMP_RET_ERRNO;
    return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

SyscallFilter SyscallFilter::build()
{
    // The same for every worker: compiled once.
    static const SeccompProgram program = compile();
    return SyscallFilter(program);
}

SeccompProgram SyscallFilter::compile()
{
    const SeccompContext context = makeSeccompContext(SCMP_ACT_ERRNO(EPERM), "the seccomp filter");
    checkSeccomp(seccomp_attr_set(context.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS), "seccomp_attr_set");
    const auto rule = [&](const char* name, std::uint32_t action, std::initializer_list<scmp_arg_cmp> compare) {
        checkSeccomp(seccomp_rule_add_array(
                         context.get(), action, resolve(name), static_cast<unsigned>(compare.size()), compare.begin()),
            "seccomp_rule_add");
    };
    for (const char* name : allowed) {
        rule(name, SCMP_ACT_ALLOW, {});
    }
    // Allowed in their harmless forms only.
    // A new thread, which shares the worker's every limit; not a new process.
    rule("clone", SCMP_ACT_ALLOW, {argument(0, CLONE_THREAD | namespaceFlags, CLONE_THREAD)});
    // Opening and creating files, but never with the set-user-ID or
    // set-group-ID bit (open(2) is the sanitizers' runtime's).
    rule("openat", SCMP_ACT_ALLOW, {argument(3, setIdBits, 0)});
    rule("open", SCMP_ACT_ALLOW, {argument(2, setIdBits, 0)});
    // The C library's stack size, and what posix_spawn asks, of the worker
    // itself: not another process's limits.
    rule("prlimit64", SCMP_ACT_ALLOW, {argument(0, ~0UL, 0)});
    // isatty(), by which the C library chooses a stream's buffering; no
    // other request, so no TIOCSTI, no terminal settings, no file flags.
    rule("ioctl", SCMP_ACT_ALLOW, {argument(1, 0xffffffffUL, TCGETS)});
    // glibc tries clone3 first and falls back to clone.
    rule("clone3", SCMP_ACT_ERRNO(ENOSYS), {});
    return SeccompProgram::compile(context.get(), "the seccomp filter");
}

int SyscallFilter::install() const noexcept
{
    return program_.install(0) == 0 ? 0 : errno;
}

} // namespace worker::parent
