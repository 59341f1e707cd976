#pragma once

#include <worker/process_controls.h>

#include <string>
#include <system_error>

namespace worker::parent {

// The steps a child takes between its creation and the exec of its
// program, in the order it takes them.
enum class ChildStep : int {
    Signals,          // no handler of the parent's, and then no signal held back
    Streams,          // its standard streams and the descriptors it inherits
    WorkingDirectory, //
    DeathSignal,      // SIGKILL once its parent is gone
    Session,          // a session of its own, without a terminal
    UserNamespace,    // the parent's ids mapped in the namespace the clone made
    Cgroup,           // into its own cgroup
    Namespaces,       // IPC, UTS and cgroup namespaces (the PID one the clone made)
    Network,          // a network namespace of its own
    Box,              // a mount namespace whose root is the box
    Capabilities,     // none left
    ResourceLimits,   // once the box, which holds a descriptor for each mount, is built
    Reaper,           // pid 1 makes the worker's process and becomes the reaper
    NoNewPrivileges,  //
    Landlock,         //
    ExecSupervision,  // the reaper will let only the first exec through
    SyscallFilter,    // seccomp, the last: it must let the exec through
    Exec,             // the program, with its environment
};

// What a child tells its parent of its start: the step that failed and its
// errno, or none, and the confinement layers in force once it has passed
// them. The child fills it in as it goes; the parent reads it once, after
// the child has exec'ed or exited.
struct ChildReport {
    bool failed = false;
    ChildStep step = ChildStep::Signals;
    int error = 0;
    ConfinementInForce layers;
    // Pid 1's own failure to exec the reaper, apart from the steps the
    // worker's process goes on taking meanwhile: 0 or its errno.
    int reaperError = 0;
};

// The child's failure as the parent throws it: a process control's step in
// its own words, as in "cannot confine the worker: Landlock: ...", and
// every other step as "cannot start PROGRAM: ...". A failed reaper is
// "cannot start the worker's reaper: ...".
std::system_error startFailure(const ChildReport& report, const std::string& program);

// A report in memory that the child shares with its parent across the
// fork, so that what it writes is there to read once it has exec'ed.
class SharedReport {
public:
    // Throws std::system_error when the page cannot be mapped.
    SharedReport();
    SharedReport(const SharedReport&) = delete;
    SharedReport& operator=(const SharedReport&) = delete;
    ~SharedReport();

    ChildReport& get() const noexcept { return *report_; }

private:
    ChildReport* report_;
};

} // namespace worker::parent
