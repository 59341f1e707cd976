// The seccomp filter on its own, installed in a child of the test: what it
// denies fails with its errno, and what a worker needs still works.

#include "confinement/syscall_filter.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace worker::testing {
namespace {

struct Call {
    const char* name;
    long (*make)(); // the call's result; errno after -1
    int error;      // 0: it must succeed
};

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
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return -1;
    }
    *static_cast<unsigned char*>(page) = 0xc3;
    if (::mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0) {
        return -1;
    }
    reinterpret_cast<void (*)()>(page)();
    return ::munmap(page, 4096);
}

const Call calls[] = {
    {"socket", [] { return static_cast<long>(::socket(AF_INET, SOCK_STREAM, 0)); }, EPERM},
    {"socketpair",
        [] {
            int fds[2];
            return static_cast<long>(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        },
        EPERM},
    {"fork", [] { return static_cast<long>(::fork()); }, EPERM},
    {"clone of a process", [] { return ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0); }, EPERM},
    {"clone3",
        [] {
            clone_args args{};
            return ::syscall(SYS_clone3, &args, sizeof args);
        },
        ENOSYS},
    {"clone of a thread in a new namespace",
        [] {
            return ::syscall(
                SYS_clone, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_NEWNET, nullptr, nullptr, nullptr, 0);
        },
        EPERM},
    {"ptrace", [] { return ::syscall(SYS_ptrace, 0, 0, 0, 0); }, EPERM},
    {"unshare", [] { return static_cast<long>(::unshare(CLONE_NEWNET)); }, EPERM},
    {"mount", [] { return ::syscall(SYS_mount, "none", "/mnt", "tmpfs", 0, nullptr); }, EPERM},
    {"keyctl", [] { return ::syscall(SYS_keyctl, 0, 0, 0, 0, 0); }, EPERM},
    {"bpf", [] { return ::syscall(SYS_bpf, 0, nullptr, 0); }, EPERM},
    {"perf_event_open", [] { return ::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }, EPERM},
    {"io_uring_setup", [] { return ::syscall(SYS_io_uring_setup, 1, nullptr); }, EPERM},
    {"a new thread", newThread, 0},
    {"machine code", machineCode, 0},
    {"getpid", [] { return static_cast<long>(::getpid() > 0 ? 0 : -1); }, 0},
};

TEST(SyscallFilter, DeniesWhatAWorkerNeverNeedsAndLeavesTheRest)
{
    const parent::SyscallFilter filter = parent::SyscallFilter::build();
    const std::string outcomes = inChildProcess([&](int out) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || filter.install() != 0) {
            return;
        }
        for (const Call& call : calls) {
            const long result = call.make();
            const char outcome = static_cast<char>(result == -1 ? errno : 0);
            [[maybe_unused]] const ssize_t written = ::write(out, &outcome, 1);
        }
    });
    ASSERT_EQ(outcomes.size(), std::size(calls)) << "the filter could not be installed";
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        EXPECT_EQ(outcomes[i], calls[i].error) << calls[i].name << ": " << std::strerror(outcomes[i]);
    }
}

} // namespace
} // namespace worker::testing
