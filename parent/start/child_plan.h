#pragma once

#include "confinement/exec_supervision.h"
#include "confinement/id_maps.h"
#include "confinement/landlock_ruleset.h"
#include "confinement/mount_box.h"
#include "confinement/syscall_filter.h"
#include "confinement/worker_cgroup.h"
#include "posix/unique_fd.h"
#include "start/child_report.h"
#include "start/child_stack.h"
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
    // Under Landlock and in the box: the one program it may execute (by
    // default the one it starts as), and a script it may read.
    std::string executable;
    std::string script;
    // Under the namespaces layer: the reaper that is pid 1 of its PID
    // namespace (reaper_protocol.h).
    std::string reaper = WORKER_INSTALLED_REAPER;
};

// A child's start, prepared in the parent: every allocation, every open and
// every check that can be made before the child exists is made here, so that
// the child, between its creation and the exec of its program, only makes
// system calls on what is prepared (async-signal-safe, no lock, no
// allocation). run() takes the steps in the order they are listed in
// ChildStep; each fails the start, saying which it was, but a confinement
// layer under best effort, which is passed over.
//
// Under the namespaces layer the child made is pid 1 of a PID namespace of
// its own. At ChildStep::Reaper it makes the worker's process, its child,
// which takes the remaining steps, and becomes the reaper.
class ChildPlan {
public:
    // Throws std::system_error naming what cannot be prepared, a confinement
    // layer the kernel lacks (unless best effort was asked for) included,
    // and std::invalid_argument for a capture asked of standard input or
    // without a handler.
    ChildPlan(const std::vector<std::string>& argv, const ChildOptions& options);
    ChildPlan(const ChildPlan&) = delete;
    ChildPlan& operator=(const ChildPlan&) = delete;

    // The clone flags of the namespaces the child is made in (a user and a
    // PID namespace; the others it makes itself, each as its own step).
    unsigned long cloneFlags() const noexcept { return cloneFlags_; }
    // After a clone with cloneFlags() failed with `error`: under best effort,
    // gives up a layer that needs one of the flags and returns true, so that
    // the clone is tried again; otherwise throws the start failure naming
    // the layer.
    bool giveUpCloneLayer(int error);

    // Makes the child, in the namespaces of cloneFlags(), and its pidfd in
    // the same call, so that nothing can reap it (a parent that ignores
    // SIGCHLD lets the system do so) before the pidfd exists; the child
    // takes run()'s steps. Returns the pid, or -1 with errno.
    pid_t makeChild(ChildReport& report, int& pidFd) const noexcept;

    // In the parent once the child exists: waits until it has exec'ed or
    // ended, then closes what was opened for the child alone, so that only
    // the child holds it now.
    void awaitStart() noexcept;
    // The capture of the child's output, null when nothing is captured.
    std::unique_ptr<OutputCapture> takeCapture();
    // Under the namespaces layer: the end from which the worker's ending
    // (reaper::Ending) is read once the reaper has ended.
    UniqueFd takeEnding() { return std::move(endingRead_); }
    // The cgroup the child joins, when the cgroup layer is in force.
    std::optional<WorkerCgroup> takeCgroup() { return std::move(cgroup_); }

private:
    // In the child: the steps, then the program. What happened goes to
    // `report`; a failed step ends the child with status 127.
    [[noreturn]] void run(ChildReport& report) const noexcept;
    // Each step's work in the child: 0, or the errno that stops it.
    int resetSignals() const noexcept;
    int placeStreams() const noexcept;
    int enterWorkingDirectory() const noexcept;
    int setLimits() const noexcept;
    int tieToParent() const noexcept;
    int startReaper(ChildReport& report) const noexcept;
    [[noreturn]] void runWorker(ChildReport& report) const noexcept;
    [[noreturn]] void becomeReaper(pid_t worker, ChildReport& report) const noexcept;
    int superviseExec() const noexcept;
    int execute() const noexcept;

    void prepareStreams(const ProcessControls& controls);
    void prepareConfinement(const ProcessControls& controls, const ChildOptions& options);
    // True when the box has a /proc of its own.
    bool prepareBox(const ProcessControls& controls, const ChildOptions& options);
    void prepareLimits(const ResourceLimits& limits, bool inCgroup);
    // The environment the worker gets; nothing when it is the parent's.
    std::optional<std::vector<std::string>> workerEnvironment() const;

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
    // Closed on exec: its read end, the parent's, sees end of file once the
    // child has exec'ed or ended; its write end sees an error once the
    // parent has gone.
    Pipe started_;
    // The child's, since it may share the parent's memory; its steps and
    // the exec need little.
    ChildStack childStack_{256 * 1024};

    bool bestEffort_ = false;
    unsigned long cloneFlags_ = 0;
    bool newSession_ = false;
    std::optional<IdMaps> idMaps_;
    bool noCapabilities_ = false;
    std::optional<WorkerCgroup> cgroup_;
    bool namespaces_ = false;
    bool noNetwork_ = false;
    std::optional<MountBox> box_;
    bool noNewPrivileges_ = false;
    int landlockAbi_ = 0;
    std::optional<LandlockRuleset> landlock_;
    std::optional<SyscallFilter> syscallFilter_;
    std::optional<ExecSupervision> execSupervision_;
    bool clearedEnvironment_ = false;
    LimitedBy memoryLimit_ = LimitedBy::Nothing;
    LimitedBy tasksLimit_ = LimitedBy::Nothing;
    // Under the namespaces layer: the reaper, opened for execveat, and the
    // parent's end of the pipe it writes the worker's ending to.
    UniqueFd reaper_;
    UniqueFd endingRead_;
    UniqueFd endingWrite_;
    std::optional<ChildStack> workerStack_; // the worker's process's
    // The child's: pid 1's end of the socket the worker's process hands its
    // exec listener over on, the worker's end, and the reaper's command line.
    mutable int reaperSocket_ = -1;
    mutable int workerSocket_ = -1;
    mutable std::array<char, 16> workerPid_{};
};

} // namespace worker::parent
