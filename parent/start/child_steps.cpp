// The child's side of its start, between its creation and the exec of its
// program, in the order it runs. Everything here is async-signal-safe and
// works only on what ChildPlan prepared: the parent may have other threads,
// whose locks its memory may hold. The child mostly runs on the parent's
// memory itself, so it writes nothing the parent uses but the plan, whose
// thread waits for the exec, and the report.

#include "start/child_plan.h"

#include "confinement/capabilities.h"
#include "reaper/reaper_protocol.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace worker::parent {
namespace {

int errorOf(int result) noexcept
{
    return result == 0 ? 0 : errno;
}

// The child, and under a reaper the worker's process, run on stacks of
// their own that AddressSanitizer does not know: what calls a function that
// does not return must not let the sanitizer clean up the stack it thinks
// is the thread's.
#define WORKER_OWN_STACK __attribute__((no_sanitize("address")))

// The child's report of its steps: a failed step ends the child, and the
// parent finds out which from the report once the child has exited.
class Steps {
public:
    Steps(ChildReport& report, bool bestEffort) noexcept
        : report_(report)
        , bestEffort_(bestEffort)
    {
    }

    WORKER_OWN_STACK void step(ChildStep reached, int error) const noexcept
    {
        report_.step = reached;
        if (error != 0) {
            report_.failed = true;
            report_.error = error;
            ::_exit(127);
        }
    }
    // A confinement layer that was asked for: in force, or passed over
    // under best effort.
    WORKER_OWN_STACK void layer(ChildStep which, int error, bool& inForce) const noexcept
    {
        step(which, bestEffort_ ? 0 : error);
        inForce = error == 0;
    }

private:
    ChildReport& report_;
    bool bestEffort_;
};

// What the child, or the worker's process made with pid 1's memory, starts
// from.
struct Start {
    const ChildPlan* plan;
    ChildReport* report;
};

} // namespace

// Until its exec the child shares the parent's memory, the parent's thread
// waiting meanwhile: copying a large parent's address space at each start,
// under its memory map's lock, stalls every thread of it. Two children get
// a copy still: under a reaper, since the worker's process would go on
// running on the parent's memory once pid 1's exec has let the parent's
// thread go; and under the sanitizers, whose per-thread state the child
// would change under the parent's thread. The child's errno is the parent
// thread's, which the parent reads only after a failed clone.
pid_t ChildPlan::makeChild(ChildReport& report, int& pidFd) const noexcept
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool sanitized = true;
#else
    constexpr bool sanitized = false;
#endif
    const unsigned long sharedMemory = reaper_ || sanitized ? 0 : CLONE_VM | CLONE_VFORK;
    Start start{this, &report};
    const auto child = [](void* argument) WORKER_OWN_STACK -> int {
        const Start begun = *static_cast<Start*>(argument);
        begun.plan->run(*begun.report);
    };
    return ::clone(
        child, childStack_.top(), static_cast<int>(cloneFlags_ | sharedMemory | CLONE_PIDFD | SIGCHLD), &start, &pidFd);
}

WORKER_OWN_STACK void ChildPlan::run(ChildReport& report) const noexcept
{
    const Steps steps(report, bestEffort_);
    steps.step(ChildStep::Signals, resetSignals());
    steps.step(ChildStep::Streams, placeStreams());
    steps.step(ChildStep::WorkingDirectory, enterWorkingDirectory());
    steps.step(ChildStep::DeathSignal, tieToParent());
    if (newSession_) {
        steps.layer(ChildStep::Session, ::setsid() < 0 ? errno : 0, report.layers.newSession);
    }
    if (idMaps_) {
        steps.layer(ChildStep::UserNamespace, idMaps_->write(), report.layers.userNamespace);
    }
    if (cgroup_) {
        bool inForce = false;
        steps.layer(ChildStep::Cgroup, cgroup_->join(), inForce);
        report.layers.cgroupVersion = inForce ? cgroup_->version() : 0;
        report.layers.memoryLimit = inForce ? memoryLimit_ : LimitedBy::Nothing;
        report.layers.tasksLimit = inForce ? tasksLimit_ : LimitedBy::Nothing;
    } else {
        report.layers.memoryLimit = memoryLimit_;
        report.layers.tasksLimit = tasksLimit_;
    }
    if (namespaces_) {
        // The PID namespace is the clone's.
        steps.layer(ChildStep::Namespaces, errorOf(::unshare(CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP)),
            report.layers.namespaces);
    }
    if (noNetwork_) {
        steps.layer(ChildStep::Network, errorOf(::unshare(CLONE_NEWNET)), report.layers.noNetwork);
    }
    if (box_) {
        steps.layer(ChildStep::Box, box_->enter(), report.layers.box);
    }
    if (noCapabilities_) {
        steps.layer(ChildStep::Capabilities, dropCapabilities(), report.layers.noCapabilities);
    }
    steps.step(ChildStep::ResourceLimits, setLimits());
    if (reaper_) {
        // Only a failure returns.
        steps.step(ChildStep::Reaper, startReaper(report));
    }
    runWorker(report);
}

// The worker's own process: pid 2 under the namespaces layer, the child
// itself otherwise.
WORKER_OWN_STACK void ChildPlan::runWorker(ChildReport& report) const noexcept
{
    const Steps steps(report, bestEffort_);
    if (noNewPrivileges_) {
        steps.layer(ChildStep::NoNewPrivileges, errorOf(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)),
            report.layers.noNewPrivileges);
    }
    if (landlock_) {
        bool inForce = false;
        const int proc = box_ ? box_->procRoot() : -1;
        const int error = proc >= 0 ? landlock_->allowReading(proc) : 0;
        steps.layer(ChildStep::Landlock, error != 0 ? error : landlock_->restrictSelf(), inForce);
        report.layers.landlockAbi = inForce ? landlockAbi_ : 0;
    }
    if (workerSocket_ >= 0) {
        if (execSupervision_) {
            steps.layer(ChildStep::ExecSupervision, superviseExec(), report.layers.singleExec);
        } else {
            ::close(workerSocket_);
        }
    }
    if (syscallFilter_) {
        steps.layer(ChildStep::SyscallFilter, syscallFilter_->install(), report.layers.syscallFilter);
    }
    report.layers.clearedEnvironment = clearedEnvironment_;
    steps.step(ChildStep::Exec, execute());
    ::_exit(127); // not reached: a failed exec is a failed step
}

// The parent's handlers would run in the child, on the parent's memory or
// its copy, as soon as the signals that the parent held back around the
// child's creation are let through: each signal the parent handles goes
// back to its default here. What the parent ignores stays ignored, as an
// exec would keep it, but for SIGPIPE, which is the child's own choice, and
// SIGCHLD: a parent that lets the system reap its children must not make the
// child's own children vanish.
int ChildPlan::resetSignals() const noexcept
{
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        // SIGKILL, SIGSTOP and the C library's own signals cannot be asked.
        if (signal == SIGKILL || signal == SIGSTOP || ::sigaction(signal, nullptr, &current) != 0) {
            continue;
        }
        const bool handled
            = (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        struct sigaction wanted {};
        if (signal == SIGPIPE) {
            wanted.sa_handler = ignoreSigpipe_ ? SIG_IGN : SIG_DFL;
        } else if (signal == SIGCHLD || handled) {
            wanted.sa_handler = SIG_DFL;
        } else {
            continue;
        }
        if (::sigaction(signal, &wanted, nullptr) != 0) {
            return errno;
        }
    }
    return 0;
}

// The standard streams in place, then every other descriptor closed at the
// exec but the ones to inherit.
int ChildPlan::placeStreams() const noexcept
{
    for (int stream = 0; stream < 3; ++stream) {
        const int from = standardStreams_[static_cast<std::size_t>(stream)];
        if (from != stream && ::dup2(from, stream) < 0) {
            return errno;
        }
    }
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        return errno;
    }
    for (const int fd : inherited_) {
        if (::fcntl(fd, F_SETFD, 0) != 0) {
            return errno;
        }
    }
    return 0;
}

int ChildPlan::enterWorkingDirectory() const noexcept
{
    return workingDirectory_ ? errorOf(::fchdir(workingDirectory_.get())) : 0;
}

int ChildPlan::setLimits() const noexcept
{
    for (const Limit& limit : limits_) {
        if (::setrlimit(limit.resource, &limit.value) != 0) {
            return errno;
        }
    }
    if (ignoreFileSizeSignal_) {
        // A write past the file-size limit then fails with "File too large".
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        return errorOf(::sigaction(SIGXFSZ, &ignore, nullptr));
    }
    return 0;
}

int ChildPlan::tieToParent() const noexcept
{
    if (!dieWithParent_) {
        return 0;
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        return errno;
    }
    // The parent may have gone before the signal was asked for: then
    // nothing reads the pipe it holds the reading end of, once the child's
    // own copy is closed (getppid() would not tell, since in a PID namespace
    // of its own it is 0).
    ::close(started_.readEnd.get());
    pollfd parent{started_.writeEnd.get(), POLLOUT, 0};
    return ::poll(&parent, 1, 0) == 1 && (parent.revents & POLLERR) != 0 ? ESRCH : 0;
}

// Pid 1 of the PID namespace makes the worker's process, which takes the
// remaining steps, and becomes the reaper. The worker's process shares pid
// 1's memory, a copy of the parent's, rather than copying it again:
// pid 1 meanwhile only places its descriptors and execs, which gives it
// memory of its own (its errno, the one thing the two share and may write,
// it writes only on a failure that ends them both).
WORKER_OWN_STACK int ChildPlan::startReaper(ChildReport& report) const noexcept
{
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
        return errno;
    }
    workerSocket_ = sockets[1];
    Start start{this, &report};
    const auto worker = [](void* argument) WORKER_OWN_STACK -> int {
        const Start begun = *static_cast<Start*>(argument);
        begun.plan->runWorker(*begun.report);
    };
    const int pid = ::clone(worker, workerStack_->top(), CLONE_VM | SIGCHLD, &start);
    if (pid < 0) {
        return errno;
    }
    ::close(sockets[1]);
    reaperSocket_ = sockets[0];
    becomeReaper(pid, report);
}

// The reaper gets its two descriptors at the numbers it knows, nothing else
// but what closes at its exec, and the worker's pid on its command line.
WORKER_OWN_STACK void ChildPlan::becomeReaper(pid_t worker, ChildReport& report) const noexcept
{
    char* digits = workerPid_.data() + workerPid_.size() - 1;
    *digits = '\0';
    for (pid_t rest = worker; rest > 0; rest /= 10) {
        *--digits = static_cast<char>('0' + rest % 10);
    }
    char name[] = "worker-reaper";
    char* const argv[] = {name, digits, nullptr};
    char* const environment[] = {nullptr};
    // Above the numbers to take first, so that placing one cannot close
    // another.
    const int ending = ::fcntl(endingWrite_.get(), F_DUPFD_CLOEXEC, reaper::listenerFd + 1);
    const int socket = ::fcntl(reaperSocket_, F_DUPFD_CLOEXEC, reaper::listenerFd + 1);
    const int program = ::fcntl(reaper_.get(), F_DUPFD_CLOEXEC, reaper::listenerFd + 1);
    if (ending < 0 || socket < 0 || program < 0 || ::dup2(ending, reaper::endingFd) < 0
        || ::dup2(socket, reaper::listenerFd) < 0
        || ::close_range(reaper::listenerFd + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        report.reaperError = errno;
        ::_exit(127);
    }
    for (int stream = 0; stream < 3; ++stream) {
        ::close(stream);
    }
    ::syscall(SYS_execveat, program, "", argv, environment, AT_EMPTY_PATH);
    report.reaperError = errno;
    ::_exit(127);
}

int ChildPlan::superviseExec() const noexcept
{
    return execSupervision_->install(workerSocket_);
}

int ChildPlan::execute() const noexcept
{
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        return errno;
    }
    if (environment_.empty()) {
        ::execv(argv_[0], argv_.data());
    } else {
        ::execve(argv_[0], argv_.data(), environment_.data());
    }
    return errno;
}

} // namespace worker::parent
