// The child's side of its start, between its creation and the exec of its
// program, in the order it runs. Everything here is async-signal-safe and
// works only on what ChildPlan prepared: the parent may have other threads,
// whose locks the child's copy of memory may hold.

#include "start/child_plan.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace worker::parent {
namespace {

int errorOf(int result) noexcept
{
    return result == 0 ? 0 : errno;
}

} // namespace

void ChildPlan::run(ChildReport& report) const noexcept
{
    // A failed step ends the child; the parent finds out which from the
    // report once the child has exited.
    const auto step = [&report](ChildStep reached, int error) {
        report.step = reached;
        if (error != 0) {
            report.failed = true;
            report.error = error;
            ::_exit(127);
        }
    };
    // A confinement layer that was asked for: in force, or passed over under
    // best effort.
    const auto layer = [&](ChildStep which, int error, bool& inForce) {
        step(which, bestEffort_ ? 0 : error);
        inForce = error == 0;
    };
    step(ChildStep::Signals, resetSignals());
    step(ChildStep::Streams, placeStreams());
    step(ChildStep::WorkingDirectory, enterWorkingDirectory());
    step(ChildStep::ResourceLimits, setLimits());
    step(ChildStep::DeathSignal, tieToParent());
    if (noNetwork_) {
        layer(ChildStep::Network, leaveNetwork(), report.layers.noNetwork);
    }
    if (noNewPrivileges_) {
        layer(ChildStep::NoNewPrivileges, errorOf(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)),
            report.layers.noNewPrivileges);
    }
    if (landlock_) {
        bool inForce = false;
        layer(ChildStep::Landlock, landlock_->restrictSelf(), inForce);
        report.layers.landlockAbi = inForce ? landlockAbi_ : 0;
    }
    if (syscallFilter_) {
        layer(ChildStep::SyscallFilter, syscallFilter_->install(), report.layers.syscallFilter);
    }
    step(ChildStep::Exec, execute());
    ::_exit(127); // not reached: a failed exec is a failed step
}

// The parent's handlers would run in the child, on its copy of the parent's
// memory, as soon as the signals that the parent held back around the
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
        const bool handled = (current.sa_flags & SA_SIGINFO) != 0
            || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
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
    // The parent may have gone before the signal was asked for.
    return ::getppid() == parent_ ? 0 : ESRCH;
}

int ChildPlan::leaveNetwork() const noexcept
{
    if (::unshare(CLONE_NEWNET) == 0) {
        return 0;
    }
    // Without privilege, a user namespace of its own lets it make one.
    return errno == EPERM ? errorOf(::unshare(CLONE_NEWUSER | CLONE_NEWNET)) : errno;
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
