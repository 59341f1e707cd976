#pragma once

#include "confinement/landlock_ruleset.h"
#include "confinement/syscall_filter.h"
#include "output_capture.h"
#include "posix/unique_fd.h"

#include <worker/process_controls.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <vector>

namespace worker::parent {

// The worker's process controls, prepared in the parent: every allocation,
// every open and every check that can be made before fork is made here, so
// that the child, between fork and exec, only makes system calls.
class ChildSetup {
public:
    // Throws std::system_error naming what cannot be prepared, a confinement
    // layer the kernel lacks (unless best effort was asked for) included,
    // and std::invalid_argument for a capture asked of standard input or
    // without a handler.
    ChildSetup(const ProcessControls& controls, const std::string& workerBinary, const std::string& script);

    // The descriptors that become the child's standard streams.
    std::array<int, 3> standardStreams() const noexcept;
    // The environment for execve; null keeps the parent's.
    char* const* environment() const noexcept;

    // In the child, after its descriptors are in place and before exec:
    // async-signal-safe; 0 or an errno. The steps run in this order: working
    // directory, resource limits, death signal, network namespace,
    // no_new_privs, Landlock, seccomp.
    int apply() const noexcept;

    // In the parent once the child has exec'ed: the layers in force, and the
    // capture of its output (null when nothing is captured).
    ConfinementInForce started();
    std::unique_ptr<OutputCapture> takeCapture();
    // In the parent when the child failed to start: the launcher's error,
    // naming the step that failed when it was one of these.
    std::system_error failure(const std::system_error& launchError);

private:
    enum class Step : int { None, ResourceLimits, DeathSignal, Network, NoNewPrivileges, Landlock, SyscallFilter };
    // What the child tells the parent before exec.
    struct Report {
        ConfinementInForce layers;
        Step failed;
    };
    static const char* failureText(Step step) noexcept;
    // Judges a step's outcome: a failure of a confinement layer is passed
    // over when best effort was asked for. Returns the errno that ends the
    // start, once the report names the step, or 0.
    int check(Step step, int error, bool layer, Report& report) const noexcept;
    // Writes the report for the parent and returns `error`.
    int finish(const Report& report, int error) const noexcept;
    Report readReport();

    std::vector<std::string> environmentStrings_;
    std::vector<char*> environment_;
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
    Pipe report_;
};

} // namespace worker::parent
