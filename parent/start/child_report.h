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
    ResourceLimits,   //
    DeathSignal,      // SIGKILL once its parent is gone
    Network,          // a network namespace of its own
    NoNewPrivileges,  //
    Landlock,         //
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
};

// The child's failure as the parent throws it: a process control's step in
// its own words, as in "cannot confine the worker: Landlock: ...", and
// every other step as "cannot start PROGRAM: ...".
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
