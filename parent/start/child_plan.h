#pragma once

#include "confinement/landlock_ruleset.h"
#include "confinement/syscall_filter.h"
#include "posix/unique_fd.h"
#include "start/child_report.h"
#include "start/output_capture.h"

#include <worker/process_controls.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace worker::parent {

// What a child is given besides its command line.
struct ChildOptions {
    // The only descriptors besides the standard streams that reach the child,
    // under the same numbers.
    std::vector<int> inherited;
    // Start the child with SIGPIPE ignored rather than at its default.
    bool ignoreSigpipe = false;
    // Its environment, working directory, standard streams, resource limits
    // and confinement.
    ProcessControls controls;
    // Under Landlock: the one program it may execute (by default the one it
    // starts as), and a script it may read.
    std::string executable;
    std::string script;
};

// A child's start, prepared in the parent: every allocation, every open and
// every check that can be made before the child exists is made here, so that
// the child, between its creation and the exec of its program, only makes
// system calls on what is prepared (async-signal-safe, no lock, no
// allocation). run() takes the steps in the order they are listed in
// ChildStep; each fails the start, saying which it was, but a confinement
// layer under best effort, which is passed over.
class ChildPlan {
public:
    // Throws std::system_error naming what cannot be prepared, a confinement
    // layer the kernel lacks (unless best effort was asked for) included,
    // and std::invalid_argument for a capture asked of standard input or
    // without a handler.
    ChildPlan(const std::vector<std::string>& argv, const ChildOptions& options);
    ChildPlan(const ChildPlan&) = delete;
    ChildPlan& operator=(const ChildPlan&) = delete;

    // In the child: the steps, then the program. What happened goes to
    // `report`; a failed step ends the child with status 127.
    [[noreturn]] void run(ChildReport& report) const noexcept;

    // In the parent once the child has exec'ed or exited: closes what was
    // opened for the child alone, so that only the child holds it now.
    void started() noexcept;
    // The capture of the child's output, null when nothing is captured.
    std::unique_ptr<OutputCapture> takeCapture();

private:
    // Each step's work in the child: 0, or the errno that stops it.
    int resetSignals() const noexcept;
    int placeStreams() const noexcept;
    int enterWorkingDirectory() const noexcept;
    int setLimits() const noexcept;
    int tieToParent() const noexcept;
    int leaveNetwork() const noexcept;
    int execute() const noexcept;

    void prepareStreams(const ProcessControls& controls);
    void prepareLimits(const ResourceLimits& limits);
    void prepareConfinement(const Confinement& confinement, const ChildOptions& options);

    std::vector<std::string> arguments_;
    std::vector<char*> argv_;
    std::vector<std::string> environmentStrings_;
    std::vector<char*> environment_; // empty: the parent's
    std::vector<int> inherited_;
    bool ignoreSigpipe_ = false;
    UniqueFd workingDirectory_;
    std::array<UniqueFd, 3> ownStreams_; // descriptors opened for the child
    std::array<UniqueFd, 2> captured_;   // the parent's ends of captured output and error
    ScriptOutputHandler onScriptOutput_;
    std::array<int, 3> standardStreams_{0, 1, 2};
    struct Limit {
        int resource;
        rlimit value;
    };
    std::vector<Limit> limits_;
    bool ignoreFileSizeSignal_ = false;
    bool dieWithParent_ = false;
    pid_t parent_ = 0;
    bool bestEffort_ = false;
    bool noNewPrivileges_ = false;
    bool noNetwork_ = false;
    int landlockAbi_ = 0;
    std::optional<LandlockRuleset> landlock_;
    std::optional<SyscallFilter> syscallFilter_;
};

} // namespace worker::parent
