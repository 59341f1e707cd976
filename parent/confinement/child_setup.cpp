/*
 * Prepares in the parent what a worker's process needs between fork and exec, and carries it out
 * in the child. The constructor opens descriptors and builds the limits, environment, Landlock
 * rules and syscall filter; apply() then makes the system calls. The child sends a Report back
 * through a pipe, naming the step that failed or the layers in force. After a launch that worked
 * the parent calls started(), which reads that report; after one that failed it calls failure(),
 * which reads it to name the cause.
 */
#include "confinement/child_setup.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>

namespace worker::parent {
namespace {

// The child's end of one standard stream, opened by the parent; the
// target's own descriptor when it is not opened anew.
UniqueFd openStream(int stream, const StreamTarget& target)
{
    const bool input = stream == 0;
    int fd = -1;
    std::string what;
    switch (target.kind) {
    case StreamTarget::Kind::Inherit:
    case StreamTarget::Kind::Capture:
        // No descriptor is opened here: an inherited stream keeps its number, and the constructor
        // makes the pipe for a captured one.
        return UniqueFd();
    case StreamTarget::Kind::Null:
        what = "/dev/null";
        fd = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        break;
    case StreamTarget::Kind::File:
        what = target.path;
        // An output file is appended to, so what it already holds is kept; the mode applies only
        // when the file is created.
        fd = ::open(target.path.c_str(), (input ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND) | O_CLOEXEC, 0666);
        break;
    case StreamTarget::Kind::Descriptor:
        // A copy, so that the child's earlier streams cannot take its number.
        what = "descriptor " + std::to_string(target.descriptor);
        fd = ::fcntl(target.descriptor, F_DUPFD_CLOEXEC, 3);
        break;
    }
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + what + " for the worker");
    }
    return UniqueFd(fd);
}

} // namespace

// All that allocates or throws is done here, before the fork. In the child of a process with
// several threads, only async-signal-safe calls may be made until exec.
ChildSetup::ChildSetup(const ProcessControls& controls, const std::string& workerBinary, const std::string& script)
    : onScriptOutput_(controls.onScriptOutput)
    , report_(makePipe())
{
    if (controls.environment) {
        environmentStrings_ = *controls.environment;
        // The pointers refer to the strings of environmentStrings_, which must not change once
        // this loop has run.
        for (std::string& variable : environmentStrings_) {
            environment_.push_back(variable.data());
        }
        environment_.push_back(nullptr);
    }
    if (!controls.workingDirectory.empty()) {
        // Opened here so that a bad path is reported by name. The descriptor serves the child's
        // fchdir and is also the base directory given to the Landlock rules.
        workingDirectory_.reset(::open(controls.workingDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!workingDirectory_) {
            throw std::system_error(errno, std::generic_category(),
                "cannot use " + controls.workingDirectory + " as the worker's working directory");
        }
    }

    const StreamTarget* targets[] = {&controls.standardInput, &controls.standardOutput, &controls.standardError};
    for (int stream = 0; stream < 3; ++stream) {
        const auto index = static_cast<std::size_t>(stream);
        const StreamTarget& target = *targets[index];
        if (target.kind == StreamTarget::Kind::Capture) {
            if (stream == 0) {
                throw std::invalid_argument("the worker's standard input cannot be captured");
            }
            if (!controls.onScriptOutput) {
                throw std::invalid_argument("a captured stream needs onScriptOutput");
            }
            Pipe pipe = makePipe();
            ownStreams_[index] = std::move(pipe.writeEnd);
            // Standard output is captured_[0] and standard error captured_[1], hence the index
            // less one.
            captured_[index - 1] = std::move(pipe.readEnd);
        } else {
            ownStreams_[index] = openStream(stream, target);
        }
        // A stream that was not opened anew is passed on under its own number.
        standardStreams_[index] = ownStreams_[index] ? ownStreams_[index].get() : stream;
    }

    const ResourceLimits& limits = controls.limits;
    const auto limit = [this](int resource, std::uint64_t soft, std::uint64_t hard) {
        limits_.push_back({resource, {soft, hard}});
    };
    if (limits.addressSpace) {
        limit(RLIMIT_AS, *limits.addressSpace, *limits.addressSpace);
    }
    if (limits.cpuSeconds) {
        // SIGXCPU at the soft limit ends the worker; the hard limit's
        // SIGKILL a second later only catches a worker that survives it.
        limit(RLIMIT_CPU, *limits.cpuSeconds, *limits.cpuSeconds + 1);
    }
    if (limits.openFiles) {
        limit(RLIMIT_NOFILE, *limits.openFiles, *limits.openFiles);
    }
    if (limits.fileSize) {
        limit(RLIMIT_FSIZE, *limits.fileSize, *limits.fileSize);
        // By default SIGXFSZ would kill a worker that writes past the limit. Ignored, which lasts
        // across exec, it lets the write fail with EFBIG instead.
        ignoreFileSizeSignal_ = true;
    }
    if (limits.processes) {
        limit(RLIMIT_NPROC, *limits.processes, *limits.processes);
    }
    if (limits.noCoreDumps) {
        limit(RLIMIT_CORE, 0, 0);
    }
    dieWithParent_ = controls.dieWithParent;
    // Noted before the fork, for apply() to compare with getppid().
    parent_ = ::getpid();

    const Confinement& confinement = controls.confinement;
    bestEffort_ = confinement.bestEffort;
    // Landlock and a seccomp filter installed without privilege both need it.
    noNewPrivileges_ = confinement.noNewPrivileges || confinement.syscallFilter || confinement.fileSystem;
    noNetwork_ = confinement.noNetwork;
    if (confinement.fileSystem) {
        landlockAbi_ = LandlockRuleset::abi();
        // When Landlock is not available and bestEffort_ is set, landlock_ stays empty; apply()
        // then skips the layer and the report shows its ABI as 0.
        if (landlockAbi_ > 0) {
            const LandlockPaths paths{workerBinary, script, confinement.allowRead, confinement.allowWrite};
            landlock_
                = LandlockRuleset::build(landlockAbi_, paths, workingDirectory_ ? workingDirectory_.get() : AT_FDCWD);
        } else if (!bestEffort_) {
            throw std::system_error(errno, std::generic_category(), failureText(Step::Landlock));
        }
    }
    if (confinement.syscallFilter) {
        if (SyscallFilter::available()) {
            syscallFilter_ = SyscallFilter::build();
        } else if (!bestEffort_) {
            throw std::system_error(errno, std::generic_category(), failureText(Step::SyscallFilter));
        }
    }
}

const char* ChildSetup::failureText(Step step) noexcept
{
    switch (step) {
    case Step::ResourceLimits:
        return "cannot set the worker's resource limits";
    case Step::DeathSignal:
        return "cannot tie the worker to its parent: PR_SET_PDEATHSIG";
    case Step::Network:
        return "cannot confine the worker: network namespace";
    case Step::NoNewPrivileges:
        return "cannot confine the worker: no_new_privs";
    case Step::Landlock:
        return "cannot confine the worker: Landlock";
    case Step::SyscallFilter:
    case Step::None:
        break;
    }
    return "cannot confine the worker: seccomp filter";
}

std::array<int, 3> ChildSetup::standardStreams() const noexcept
{
    return standardStreams_;
}

char* const* ChildSetup::environment() const noexcept
{
    // Null means that no environment was given. One that was given but has no variables still
    // holds the closing null pointer, so it is not empty here and the child gets no variables.
    return environment_.empty() ? nullptr : environment_.data();
}

int ChildSetup::finish(const Report& report, int error) const noexcept
{
    // The result is not acted on: a report that does not arrive reads as Step::None in
    // readReport().
    [[maybe_unused]] const ssize_t written = ::write(report_.writeEnd.get(), &report, sizeof report);
    return error;
}

int ChildSetup::check(Step step, int error, bool layer, Report& report) const noexcept
{
    // Only a confinement layer may fail under bestEffort_; a resource limit or the death signal
    // always stops the launch. If unshare gives EPERM twice with bestEffort_ set, this returns 0,
    // and apply() goes on with layers.noNetwork false.
    if (error == 0 || (layer && bestEffort_)) {
        return 0;
    }
    report.failed = step;
    return finish(report, error);
}

int ChildSetup::apply() const noexcept
{
    const auto errorOf = [](int result) { return result == 0 ? 0 : errno; };
    Report report{{}, Step::None};
    if (workingDirectory_ && ::fchdir(workingDirectory_.get()) != 0) {
        // Returned without a report, so failure() finds Step::None and hands on the launch error
        // as it is.
        return errno;
    }
    for (const Limit& limit : limits_) {
        const int error = errorOf(::setrlimit(limit.resource, &limit.value));
        if (const int stop = check(Step::ResourceLimits, error, false, report)) {
            return stop;
        }
    }
    if (ignoreFileSizeSignal_) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        if (const int stop
            = check(Step::ResourceLimits, errorOf(::sigaction(SIGXFSZ, &ignore, nullptr)), false, report)) {
            return stop;
        }
    }
    if (dieWithParent_) {
        int error = errorOf(::prctl(PR_SET_PDEATHSIG, SIGKILL));
        // The parent may have gone before the signal was asked for.
        if (error == 0 && ::getppid() != parent_) {
            // getppid() sets no error of its own, so ESRCH stands for the parent that has gone.
            error = ESRCH;
        }
        if (const int stop = check(Step::DeathSignal, error, false, report)) {
            return stop;
        }
    }
    if (noNetwork_) {
        // A new network namespace has nothing but a loopback interface that is down.
        int error = errorOf(::unshare(CLONE_NEWNET));
        if (error == EPERM) {
            // Without privilege, a user namespace of its own lets it make one.
            error = errorOf(::unshare(CLONE_NEWUSER | CLONE_NEWNET));
        }
        if (const int stop = check(Step::Network, error, true, report)) {
            return stop;
        }
        report.layers.noNetwork = error == 0;
    }
    // Has to come before the next two layers, which the kernel refuses to an unprivileged process
    // without no_new_privs.
    if (noNewPrivileges_) {
        const int error = errorOf(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
        if (const int stop = check(Step::NoNewPrivileges, error, true, report)) {
            return stop;
        }
        report.layers.noNewPrivileges = error == 0;
    }
    if (landlock_) {
        const int error = landlock_->restrictSelf();
        if (const int stop = check(Step::Landlock, error, true, report)) {
            return stop;
        }
        report.layers.landlockAbi = error == 0 ? landlockAbi_ : 0;
    }
    // Installed last, because the filter applies to each system call after it; the write of the
    // report already runs under it.
    if (syscallFilter_) {
        const int error = syscallFilter_->install();
        if (const int stop = check(Step::SyscallFilter, error, true, report)) {
            return stop;
        }
        report.layers.syscallFilter = error == 0;
    }
    // Sent on success too, as this is how started() learns which layers are in force.
    return finish(report, 0);
}

ChildSetup::Report ChildSetup::readReport()
{
    // The child's copy has gone with its exec or its exit.
    report_.writeEnd.reset();
    Report report{{}, Step::None};
    ssize_t got;
    // With the parent's write end closed, a child that ended without a report makes read return 0
    // rather than wait for ever.
    while ((got = ::read(report_.readEnd.get(), &report, sizeof report)) < 0 && errno == EINTR) {}
    return got == sizeof report ? report : Report{{}, Step::None};
}

ConfinementInForce ChildSetup::started()
{
    // The child has its own copies by now. If the parent kept the write end of a captured stream,
    // its reader would never see the end of the output.
    for (UniqueFd& stream : ownStreams_) {
        stream.reset();
    }
    return readReport().layers;
}

std::unique_ptr<OutputCapture> ChildSetup::takeCapture()
{
    // Null when neither stream is captured; with just one, the other descriptor is handed over
    // empty.
    if (!captured_[0] && !captured_[1]) {
        return nullptr;
    }
    return std::make_unique<OutputCapture>(std::move(captured_[0]), std::move(captured_[1]), onScriptOutput_);
}

std::system_error ChildSetup::failure(const std::system_error& launchError)
{
    const Report report = readReport();
    if (report.failed == Step::None) {
        return launchError;
    }
    // The error code stays that of the launch; only the text changes, to name the step that the
    // child reported.
    return std::system_error(launchError.code(), failureText(report.failed));
}

} // namespace worker::parent
