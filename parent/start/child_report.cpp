/*
 * Turns what a child recorded of its start into the exception its parent throws, and owns the
 * memory the record lives in. That memory is a shared mapping, so a child running on a copy of its
 * parent's memory still writes where the parent reads. The record's step and errno pick the
 * message, with a failed reaper taking precedence.
 */
#include "start/child_report.h"

#include <cerrno>
#include <new>
#include <sys/mman.h>

namespace worker::parent {
namespace {

// What the process controls' steps say; the others, the plumbing every
// child goes through, fail as its start does.
const char* controlText(ChildStep step) noexcept
{
    switch (step) {
    case ChildStep::Signals:
    case ChildStep::Streams:
    case ChildStep::Exec:
        break;
    case ChildStep::WorkingDirectory:
        return "cannot enter the worker's working directory";
    case ChildStep::ResourceLimits:
        return "cannot set the worker's resource limits";
    case ChildStep::DeathSignal:
        return "cannot tie the worker to its parent: PR_SET_PDEATHSIG";
    case ChildStep::Session:
        return "cannot confine the worker: new session";
    case ChildStep::UserNamespace:
        return "cannot confine the worker: user namespace";
    case ChildStep::Cgroup:
        return "cannot confine the worker: cgroup";
    case ChildStep::Namespaces:
        return "cannot confine the worker: PID/IPC/UTS/cgroup namespaces";
    case ChildStep::Network:
        return "cannot confine the worker: network namespace";
    case ChildStep::Box:
        return "cannot confine the worker: mount box";
    case ChildStep::Capabilities:
        return "cannot confine the worker: capabilities";
    case ChildStep::Reaper:
        return "cannot start the worker's reaper";
    case ChildStep::NoNewPrivileges:
        return "cannot confine the worker: no_new_privs";
    case ChildStep::Landlock:
        return "cannot confine the worker: Landlock";
    case ChildStep::ExecSupervision:
        return "cannot confine the worker: exec supervision";
    case ChildStep::SyscallFilter:
        return "cannot confine the worker: seccomp filter";
    }
    // Null makes startFailure name the program instead.
    return nullptr;
}

} // namespace

std::system_error startFailure(const ChildReport& report, const std::string& program)
{
    // Comes first because the worker's process keeps updating step while pid 1 fails, so step may
    // then name one that went well.
    if (report.reaperError != 0) {
        return std::system_error(report.reaperError, std::generic_category(), controlText(ChildStep::Reaper));
    }
    const char* const control = controlText(report.step);
    // A failed Exec with error 2 (ENOENT) for /bin/x reads "cannot start /bin/x: No such file or
    // directory".
    return std::system_error(report.error, std::generic_category(), control ? control : "cannot start " + program);
}

SharedReport::SharedReport()
{
    // With MAP_PRIVATE, a forked child's writes would stay in its own copy.
    void* page = ::mmap(nullptr, sizeof(ChildReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(), "cannot start a child: mmap");
    }
    // Until the child writes, the report reads as no failure.
    report_ = new (page) ChildReport;
}

SharedReport::~SharedReport()
{
    ::munmap(report_, sizeof(ChildReport));
}

} // namespace worker::parent
