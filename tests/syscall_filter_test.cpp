// The seccomp allow-list on its own, installed in a child of the test: what
// it does not list fails with EPERM, what glibc falls back from with ENOSYS,
// the dangerous forms of listed calls with EPERM, calls of another ABI kill,
// and what a worker needs still works.

#include "confinement/syscall_filter.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace worker::testing {
namespace {

// One row of the table: a call made inside the filtered child, and the errno it must leave there.
struct Call {
    const char* name;
    long (*make)(); // the call's result; errno after -1
    int error;      // 0: it must succeed
};

// pthread_create returns its error instead of setting errno, so it is moved there to fit the
// table's convention. Where glibc tries clone3 first, this also shows that its fallback to clone
// gets through the filter.
long newThread()
{
    pthread_t thread;
    if (const int error = ::pthread_create(
            &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr)) {
        errno = error;
        return -1;
    }
    return ::pthread_join(thread, nullptr);
}

// Machine code, as LuaJIT's JIT makes it: write a `ret`, make it executable,
// call it.
long machineCode()
{
    // The page is first writable and then executable, never both at once, so the filter has to
    // allow only these two steps.
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return -1;
    }
    *static_cast<unsigned char*>(page) = 0xc3;
    if (::mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0) {
        return -1;
    }
    // If the page were not executable, this would kill the child, and the test would see too few
    // outcomes.
    reinterpret_cast<void (*)()>(page)();
    return ::munmap(page, 4096);
}

// A call that failed for the kernel's own reason shows the filter let it
// through.
long allowedButRefused(long result, int expected)
{
    // A refusal by the filter keeps its own errno: with ENOTTY expected, EPERM comes back as -1
    // with errno still EPERM, and the table reports that.
    return result == -1 && errno == expected ? 0 : -1;
}

// The rows run in this order in one child, and outcomes are matched to them by position. The
// lambdas capture nothing, so they convert to plain function pointers.
const Call calls[] = {
    // Not on the list.
    {"socket", [] { return static_cast<long>(::socket(AF_INET, SOCK_STREAM, 0)); }, EPERM},
    {"socketpair",
        [] {
            int fds[2];
            return static_cast<long>(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        },
        EPERM},
    {"fork", [] { return static_cast<long>(::fork()); }, EPERM},
    {"ptrace", [] { return ::syscall(SYS_ptrace, 0, 0, 0, 0); }, EPERM},
    {"unshare", [] { return static_cast<long>(::unshare(CLONE_NEWNET)); }, EPERM},
    {"mount", [] { return ::syscall(SYS_mount, "none", "/mnt", "tmpfs", 0, nullptr); }, EPERM},
    {"keyctl", [] { return ::syscall(SYS_keyctl, 0, 0, 0, 0, 0); }, EPERM},
    {"bpf", [] { return ::syscall(SYS_bpf, 0, nullptr, 0); }, EPERM},
    {"perf_event_open", [] { return ::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }, EPERM},
    {"io_uring_setup", [] { return ::syscall(SYS_io_uring_setup, 1, nullptr); }, EPERM},
    {"kill, even of itself", [] { return static_cast<long>(::kill(::getpid(), 0)); }, EPERM},
    {"prctl clearing the death signal", [] { return static_cast<long>(::prctl(PR_SET_PDEATHSIG, 0)); }, EPERM},
    {"prctl making it dumpable", [] { return static_cast<long>(::prctl(PR_SET_DUMPABLE, 1)); }, EPERM},
    {"setsid", [] { return static_cast<long>(::setsid()); }, EPERM},
    {"chmod", [] { return static_cast<long>(::chmod("/dev/null", 0666)); }, EPERM},
    {"memfd_create", [] { return static_cast<long>(::memfd_create("code", 0)); }, EPERM},
    {"execveat", [] { return ::syscall(SYS_execveat, AT_FDCWD, "/bin/true", nullptr, nullptr, 0); }, EPERM},
    {"vhangup", [] { return ::syscall(SYS_vhangup); }, EPERM},
    {"getuid", [] { return ::syscall(SYS_getuid); }, EPERM},
    // Listed, in a dangerous form.
    {"clone of a process", [] { return ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0); }, EPERM},
    {"clone of a thread in a new namespace",
        [] {
            // The first three flags are among those a new thread is made with; the added
            // CLONE_NEWNET is what must get the call refused.
            return ::syscall(
                SYS_clone, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_NEWNET, nullptr, nullptr, nullptr, 0);
        },
        EPERM},
    {"openat creating a set-user-ID file",
        [] { return static_cast<long>(::open("/tmp/never-made", O_WRONLY | O_CREAT | O_EXCL, 04755)); }, EPERM},
    {"ioctl TIOCSTI",
        [] {
            const char c = 'x';
            return static_cast<long>(::ioctl(0, TIOCSTI, &c));
        },
        EPERM},
    {"prlimit64 of another process",
        [] {
            // Process 1 is never the child itself here, and with no new limit given the call would
            // only read.
            rlimit limit{};
            return static_cast<long>(::prlimit(1, RLIMIT_CORE, nullptr, &limit));
        },
        EPERM},
    // What glibc falls back from.
    {"clone3",
        [] {
            // A seccomp filter sees the pointer to these arguments but not the flags behind it, so
            // it cannot tell a thread from a process. ENOSYS sends glibc on to clone, whose flags
            // are passed directly.
            clone_args args{};
            return ::syscall(SYS_clone3, &args, sizeof args);
        },
        ENOSYS},
    // What the worker needs.
    {"a new thread", newThread, 0},
    {"machine code", machineCode, 0},
    {"getpid", [] { return static_cast<long>(::getpid() > 0 ? 0 : -1); }, 0},
    {"openat", [] { return static_cast<long>(::close(::open("/dev/null", O_RDONLY | O_CLOEXEC))); }, 0},
    {"ioctl TCGETS, which a pipe refuses",
        [] {
            char terminal[64];
            int fds[2];
            // A pipe is no terminal, so the kernel answers ENOTTY once the filter has let the
            // request through.
            return ::pipe2(fds, O_CLOEXEC) != 0 ? -1 : allowedButRefused(::ioctl(fds[0], TCGETS, terminal), ENOTTY);
        },
        0},
    {"prlimit64 of itself",
        [] {
            rlimit limit{};
            return static_cast<long>(::getrlimit(RLIMIT_STACK, &limit));
        },
        0},
    {"tgkill of itself", [] { return ::syscall(SYS_tgkill, ::getpid(), ::gettid(), 0); }, 0},
    {"the CPU clock",
        [] {
            // Unlike the common clocks, the process's CPU clock is not read in user space, so this
            // makes a real system call.
            timespec now{};
            return static_cast<long>(::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now));
        },
        0},
};

TEST(SyscallFilter, AllowsWhatTheWorkerNeedsAndNothingElse)
{
    // Built before the fork, so the child only has to install it.
    const parent::SyscallFilter filter = parent::SyscallFilter::build();
    const std::string outcomes = inChildProcess([&](int out) {
        // The kernel asks an unprivileged process for no_new_privs before it accepts a filter, so
        // the order matters. Returning early writes nothing, which the size check below reports.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || filter.install() != 0) {
            return;
        }
        for (const Call& call : calls) {
            const long result = call.make();
            // errno is taken before write can change it. The expected values fit in one byte, such
            // as EPERM as 1 and ENOSYS as 38.
            const char outcome = static_cast<char>(result == -1 ? errno : 0);
            [[maybe_unused]] const ssize_t written = ::write(out, &outcome, 1);
        }
    });
    // The count also goes wrong if a call kills the child part way, which leaves too few bytes, or
    // if the fork row succeeds, as both processes would then go on writing.
    ASSERT_EQ(outcomes.size(), std::size(calls)) << "the filter could not be installed";
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        EXPECT_EQ(outcomes[i], calls[i].error) << calls[i].name << ": " << std::strerror(outcomes[i]);
    }
}

TEST(SyscallFilter, CallsOfAnotherAbiKillTheProcess)
{
    const parent::SyscallFilter filter = parent::SyscallFilter::build();
    // Another ABI numbers its calls differently: 20 is getpid for i386 but writev for x86-64, so
    // the number alone would mislead a filter. An x32 call differs from a native one only by the
    // high bit in its number.
    const struct {
        const char* abi;
        void (*call)();
    } cases[] = {
        // getpid with the x32 bit set.
        {"x32", [] { ::syscall(0x40000000 | SYS_getpid); }},
        // getpid (20) through the i386 entry.
        {"i386", [] { asm volatile("int $0x80"
                                   :
                                   : "a"(20)
                                   : "memory"); }},
    };
    for (const auto& c : cases) {
        // Forked here rather than through inChildProcess, which discards the wait status that this
        // test is about.
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && filter.install() == 0) {
                // If this returns, or the filter could not be installed, the child exits with 0
                // and the expectation below fails.
                c.call();
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // SIGSYS is the signal of a seccomp kill; a death by another signal does not pass.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << c.abi << ": status " << status;
    }
}

} // namespace
} // namespace worker::testing
