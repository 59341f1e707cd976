/*
 * Turns a command line and its options into descriptors, pointer arrays, limits and confinement
 * objects, all held as members for the child to use. The constructor prepares them in a fixed
 * order that ends with confinement, which reads what came before it. When a clone fails,
 * giveUpCloneLayer() takes a layer out of the plan for another try, or throws. Once a child
 * exists, awaitStart() waits for its exec or its end and closes the parent's copies of the child's
 * descriptors.
 */
#include "start/child_plan.h"

#include "confinement/capabilities.h"
#include "confinement/path_walk.h"
#include "confinement/worker_files.h"
#include "posix/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
namespace {

// The child's end of one standard stream, opened by the parent; none when
// the child keeps the parent's.
UniqueFd openStream(int stream, const StreamTarget& target)
{
    const bool input = stream == 0;
    int fd = -1;
    std::string what;
    switch (target.kind) {
    case StreamTarget::Kind::Inherit:
    case StreamTarget::Kind::Capture:
        return UniqueFd();
    case StreamTarget::Kind::Null:
        what = "/dev/null";
        fd = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        break;
    case StreamTarget::Kind::File:
        what = target.path;
        // Output is appended, so what the file already holds stays; the umask still cuts the mode
        // of a file created here.
        fd = ::open(target.path.c_str(), (input ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND) | O_CLOEXEC, 0666);
        break;
    case StreamTarget::Kind::Descriptor:
        // A copy, so that the child's earlier streams cannot take its number.
        what = "descriptor " + std::to_string(target.descriptor);
        // The copy gets the lowest free number from 3 up, so it is never 0, 1 or 2 itself. A
        // number that is not open fails here and is reported below.
        fd = ::fcntl(target.descriptor, F_DUPFD_CLOEXEC, 3);
        break;
    }
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + what + " for the worker");
    }
    return UniqueFd(fd);
}

// The parent's working directory, or the worker's given one made absolute.
std::string absoluteWorkingDirectory(const std::string& given)
{
    std::string current(PATH_MAX, '\0');
    if (::getcwd(current.data(), current.size()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot find the working directory");
    }
    // getcwd ends the path with a null byte inside the buffer; for /home the string is cut from
    // PATH_MAX to 5 characters.
    current.resize(current.find('\0'));
    return given.empty() ? current : absolutePath(given, current);
}

// A comparison of text alone, so the path must be absolute already. The slash in the prefix keeps
// a sibling such as /process out.
bool beneathProc(const std::string& path)
{
    return path == "/proc" || path.starts_with("/proc/");
}

// Whether a child can be made in the namespaces `flags` ask for: for naming
// the one that failed. The child ends at once.
bool cloneWorks(unsigned long flags)
{
    // With a null stack the child goes on with a copy of this one, as after fork. SIGCHLD as its
    // ending signal lets the plain waitpid below find it.
    const long pid = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    // _exit rather than exit, so that the copy runs none of the parent's exit handlers and flushes
    // none of its buffered output.
    if (pid == 0) {
        ::_exit(0);
    }
    if (pid > 0) {
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
    return pid > 0;
}

} // namespace

// The environment has to be in place before prepareConfinement(), which derives readable paths
// from it, and so does the working directory's descriptor, against which relative paths are
// resolved.
ChildPlan::ChildPlan(const std::vector<std::string>& argv, const ChildOptions& options)
    : arguments_(argv)
    , inherited_(options.inherited)
    , ignoreSigpipe_(options.ignoreSigpipe)
    , onScriptOutput_(options.controls.onScriptOutput)
{
    // argv_ and environment_ point into strings that the plan owns, so those string vectors must
    // not change once the pointers are taken.
    for (std::string& argument : arguments_) {
        argv_.push_back(argument.data());
    }
    argv_.push_back(nullptr);

    const ProcessControls& controls = options.controls;
    // A given environment wins over clearEnvironment, which by itself leaves the worker only a
    // PATH.
    if (controls.environment || controls.confinement.clearEnvironment) {
        environmentStrings_ = controls.environment.value_or(std::vector<std::string>{"PATH=/usr/bin:/bin"});
        for (std::string& variable : environmentStrings_) {
            environment_.push_back(variable.data());
        }
        // The closing null pointer also makes environment_ non-empty for a given environment
        // without entries, which an empty vector, meaning the parent's environment, must not be
        // confused with.
        environment_.push_back(nullptr);
    }
    if (!controls.workingDirectory.empty()) {
        // O_PATH needs no read permission on the directory, and O_DIRECTORY makes a plain file
        // fail here rather than in the child.
        workingDirectory_.reset(::open(controls.workingDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!workingDirectory_) {
            throw std::system_error(errno, std::generic_category(),
                "cannot use " + controls.workingDirectory + " as the worker's working directory");
        }
    }
    prepareStreams(controls);
    dieWithParent_ = controls.dieWithParent;
    started_ = makePipe();
    prepareConfinement(controls, options);
}

void ChildPlan::prepareStreams(const ProcessControls& controls)
{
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
            // Standard input has no slot among the captured ends, so output (1) goes to slot 0 and
            // error (2) to slot 1.
            captured_[index - 1] = std::move(pipe.readEnd);
        } else {
            ownStreams_[index] = openStream(stream, target);
        }
        // The descriptor behind each stream: error sent to a file that was opened as 9 gives 9,
        // while an inherited one stays 2.
        standardStreams_[index] = ownStreams_[index] ? ownStreams_[index].get() : stream;
    }
}

// Needs the cgroup's fate settled first. With 4 GiB of address space and 1 GiB of memory asked
// for, RLIMIT_AS becomes 4 GiB when a cgroup holds the memory limit, and 1 GiB when none does.
void ChildPlan::prepareLimits(const ResourceLimits& limits, bool inCgroup)
{
    const auto limit = [this](int resource, std::uint64_t soft, std::uint64_t hard) {
        limits_.push_back({resource, {soft, hard}});
    };
    // Without the cgroup, memory and tasks fall back on the resource limit
    // nearest to them.
    const auto smallest = [](std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
        // With both values the lower one counts, with one that one. The callers ask only when at
        // least one is set, so RLIM_INFINITY is not reached from them.
        return a && b ? std::min(*a, *b) : a ? *a : b.value_or(RLIM_INFINITY);
    };
    const auto fallBack = [inCgroup](const std::optional<std::uint64_t>& cgroupLimit) {
        return cgroupLimit && !inCgroup ? cgroupLimit : std::nullopt;
    };
    const auto heldBy = [inCgroup](const std::optional<std::uint64_t>& cgroupLimit) {
        return !cgroupLimit ? LimitedBy::Nothing : inCgroup ? LimitedBy::Cgroup : LimitedBy::ResourceLimit;
    };
    memoryLimit_ = heldBy(limits.memory);
    tasksLimit_ = heldBy(limits.tasks);
    if (limits.addressSpace || fallBack(limits.memory)) {
        const std::uint64_t bytes = smallest(limits.addressSpace, fallBack(limits.memory));
        limit(RLIMIT_AS, bytes, bytes);
    }
    // A limit of 10 seconds gives a soft limit of 10 and a hard one of 11.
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
        // A write past the limit raises SIGXFSZ, which by default ends the process; with the
        // signal ignored, the write fails with EFBIG instead.
        ignoreFileSizeSignal_ = true;
    }
    if (limits.processes || fallBack(limits.tasks)) {
        const std::uint64_t count = smallest(limits.processes, fallBack(limits.tasks));
        limit(RLIMIT_NPROC, count, count);
    }
    if (limits.noCoreDumps) {
        limit(RLIMIT_CORE, 0, 0);
    }
}

void ChildPlan::prepareConfinement(const ProcessControls& controls, const ChildOptions& options)
{
    const Confinement& confinement = controls.confinement;
    bestEffort_ = confinement.bestEffort;
    // Throws the start failure for a layer that is not available. Under best effort it does
    // nothing, and the layer's member simply stays empty.
    const auto missing = [this](ChildStep step, int error) {
        if (!bestEffort_) {
            throw startFailure({true, step, error, {}, 0}, arguments_.front());
        }
    };
    newSession_ = confinement.newSession;
    // A root parent's worker goes through a user namespace too, so that it
    // keeps no capability of the host's; an unprivileged parent needs one
    // for any namespace.
    if (confinement.noCapabilities
        || ((confinement.namespaces || confinement.noNetwork || confinement.box) && !hasCapability(CAP_SYS_ADMIN))) {
        // IDs in a new user namespace are unmapped until maps are written for it, so the flag and
        // the maps are set together here and given up together in giveUpCloneLayer().
        cloneFlags_ |= CLONE_NEWUSER;
        idMaps_.emplace();
    }
    noCapabilities_ = confinement.noCapabilities;
    // Tried before prepareLimits(), which puts resource limits in place of the cgroup's when
    // cgroup_ is still empty after a failure passed over here.
    if (confinement.cgroup) {
        try {
            cgroup_ = WorkerCgroup::make(controls.limits.memory, controls.limits.tasks);
        } catch (const std::system_error&) {
            if (!bestEffort_) {
                throw;
            }
        }
    }
    // The box's own /proc is a PID namespace's of its own.
    const bool ownProc = confinement.box && prepareBox(controls, options);
    namespaces_ = confinement.namespaces;
    // A box with its own /proc needs the PID namespace too, so it brings the reaper, the worker's
    // stack and the ending pipe even when namespaces_ is false.
    if (namespaces_ || ownProc) {
        cloneFlags_ |= CLONE_NEWPID;
        reaper_.reset(::open(options.reaper.c_str(), O_PATH | O_CLOEXEC));
        if (!reaper_) {
            throw std::system_error(
                errno, std::generic_category(), "cannot use " + options.reaper + " as the worker's reaper");
        }
        // Its few steps and the exec need little.
        workerStack_.emplace(256 * 1024);
        Pipe ending = makePipe();
        // A reaper that ended without writing must not leave the parent hanging on the read while
        // another process still holds the write end.
        setNonBlocking(ending.readEnd.get(), true);
        endingRead_ = std::move(ending.readEnd);
        endingWrite_ = std::move(ending.writeEnd);
    }
    noNetwork_ = confinement.noNetwork;
    // Landlock and a seccomp filter installed without privilege (the exec
    // supervision's too) need it.
    noNewPrivileges_
        = confinement.noNewPrivileges || confinement.syscallFilter || confinement.fileSystem || confinement.namespaces;
    if (confinement.fileSystem) {
        landlockAbi_ = LandlockRuleset::abi();
        if (landlockAbi_ > 0) {
            const LandlockPaths paths{options.executable.empty() ? arguments_.front() : options.executable,
                options.script, workerReadPaths(workerEnvironment()), confinement.allowRead, confinement.allowWrite};
            // Relative paths are taken from the worker's directory when one was given, otherwise
            // from the parent's current one.
            landlock_
                = LandlockRuleset::build(landlockAbi_, paths, workingDirectory_ ? workingDirectory_.get() : AT_FDCWD);
        } else {
            // errno is read straight after the probe; a call put between the two could overwrite
            // it.
            missing(ChildStep::Landlock, errno);
        }
    }
    if (namespaces_) {
        if (ExecSupervision::available()) {
            execSupervision_ = ExecSupervision::build();
        } else {
            missing(ChildStep::ExecSupervision, errno);
        }
    }
    if (confinement.syscallFilter) {
        if (SyscallFilter::available()) {
            syscallFilter_ = SyscallFilter::build();
        } else {
            missing(ChildStep::SyscallFilter, errno);
        }
    }
    clearedEnvironment_ = confinement.clearEnvironment;
    prepareLimits(controls.limits, cgroup_.has_value());
}

// Collects the paths the box is planned from, made absolute against the worker's directory: with
// /srv/job, an allowed path data becomes /srv/job/data. The result tells prepareConfinement()
// whether a PID namespace is needed.
bool ChildPlan::prepareBox(const ProcessControls& controls, const ChildOptions& options)
{
    const Confinement& confinement = controls.confinement;
    const std::string base = absoluteWorkingDirectory(controls.workingDirectory);
    BoxContents contents;
    contents.workingDirectory = base;
    contents.system = workerReadPaths(workerEnvironment());
    const std::string executable = options.executable.empty() ? arguments_.front() : options.executable;
    contents.system.push_back(absolutePath(executable, base));
    // A dynamically linked program names a loader that the kernel opens at exec. Were it absent
    // from the box, the exec would fail although the program itself is there.
    const std::string interpreter = elfInterpreter(executable, workingDirectory_ ? workingDirectory_.get() : AT_FDCWD);
    if (!interpreter.empty()) {
        contents.system.push_back(interpreter);
    }
    if (!options.script.empty()) {
        contents.system.push_back(absolutePath(options.script, base));
    }
    for (const std::string& path : confinement.allowRead) {
        const std::string absolute = absolutePath(path, base);
        // A path such as /proc/self is not passed on for reading; it asks for the box's own /proc
        // as a whole instead.
        if (beneathProc(absolute)) {
            contents.ownProc = true;
        } else {
            contents.read.push_back(absolute);
        }
    }
    for (const std::string& path : confinement.allowWrite) {
        contents.write.push_back(absolutePath(path, base));
    }
    box_ = MountBox::plan(contents);
    return contents.ownProc;
}

std::optional<std::vector<std::string>> ChildPlan::workerEnvironment() const
{
    return environment_.empty() ? std::nullopt : std::optional(environmentStrings_);
}

// Gives up one layer a call, the user namespace before the PID namespace. With both flags set, the
// first failure drops the user namespace, the second the PID namespace, and the third clone asks
// for neither, so the caller's retries come to an end.
bool ChildPlan::giveUpCloneLayer(int error)
{
    const bool user = (cloneFlags_ & CLONE_NEWUSER) != 0;
    const bool pid = (cloneFlags_ & CLONE_NEWPID) != 0;
    if (!bestEffort_) {
        // With no user namespace asked for, the PID namespace is named. With both, a trial clone
        // with the user namespace alone decides: if it works, the PID namespace was at fault.
        // `error` is a copy, so the trial's errno does not disturb it.
        const bool pidFailed = !user || (pid && cloneWorks(CLONE_NEWUSER));
        throw startFailure(
            {true, pidFailed ? ChildStep::Namespaces : ChildStep::UserNamespace, error, {}, 0}, arguments_.front());
    }
    // A root parent may still make the other namespaces without a user
    // namespace; without privilege they will fail each on its own step.
    if (user) {
        cloneFlags_ &= ~static_cast<unsigned long>(CLONE_NEWUSER);
        idMaps_.reset();
        return true;
    }
    if (pid) {
        cloneFlags_ &= ~static_cast<unsigned long>(CLONE_NEWPID);
        // A /proc mounted now would be the host's processes'.
        if (box_ && box_->hasOwnProc()) {
            box_.reset();
        }
        // What served only the PID namespace goes with it. Without the ending pipe, takeEnding()
        // has nothing to hand out and the child's own status counts as the worker's.
        namespaces_ = false;
        reaper_.reset();
        workerStack_.reset();
        execSupervision_.reset();
        endingRead_.reset();
        endingWrite_.reset();
        return true;
    }
    return false;
}

void ChildPlan::awaitStart() noexcept
{
    // The parent's own write end must go before the read: as long as it is open, the read cannot
    // see end of file and would block for good.
    started_.writeEnd.reset();
    endingWrite_.reset();
    char none;
    while (::read(started_.readEnd.get(), &none, 1) < 0 && errno == EINTR) {}
    started_.readEnd.reset();
    // A captured stream's reader sees end of file only when no write end is left, the parent's
    // copy included.
    for (UniqueFd& stream : ownStreams_) {
        stream.reset();
    }
}

std::unique_ptr<OutputCapture> ChildPlan::takeCapture()
{
    // One stream may be captured without the other; its end is then handed over empty.
    if (!captured_[0] && !captured_[1]) {
        return nullptr;
    }
    return std::make_unique<OutputCapture>(std::move(captured_[0]), std::move(captured_[1]), onScriptOutput_);
}

} // namespace worker::parent
