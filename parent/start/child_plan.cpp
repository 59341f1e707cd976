#include "start/child_plan.h"

#include "posix/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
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

ChildPlan::ChildPlan(const std::vector<std::string>& argv, const ChildOptions& options)
    : arguments_(argv)
    , inherited_(options.inherited)
    , ignoreSigpipe_(options.ignoreSigpipe)
    , onScriptOutput_(options.controls.onScriptOutput)
{
    for (std::string& argument : arguments_) {
        argv_.push_back(argument.data());
    }
    argv_.push_back(nullptr);

    const ProcessControls& controls = options.controls;
    if (controls.environment) {
        environmentStrings_ = *controls.environment;
        for (std::string& variable : environmentStrings_) {
            environment_.push_back(variable.data());
        }
        environment_.push_back(nullptr);
    }
    if (!controls.workingDirectory.empty()) {
        workingDirectory_.reset(::open(controls.workingDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!workingDirectory_) {
            throw std::system_error(errno, std::generic_category(),
                "cannot use " + controls.workingDirectory + " as the worker's working directory");
        }
    }
    prepareStreams(controls);
    prepareLimits(controls.limits);
    dieWithParent_ = controls.dieWithParent;
    parent_ = ::getpid();
    prepareConfinement(controls.confinement, options);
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
            captured_[index - 1] = std::move(pipe.readEnd);
        } else {
            ownStreams_[index] = openStream(stream, target);
        }
        standardStreams_[index] = ownStreams_[index] ? ownStreams_[index].get() : stream;
    }
}

void ChildPlan::prepareLimits(const ResourceLimits& limits)
{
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
        ignoreFileSizeSignal_ = true;
    }
    if (limits.processes) {
        limit(RLIMIT_NPROC, *limits.processes, *limits.processes);
    }
    if (limits.noCoreDumps) {
        limit(RLIMIT_CORE, 0, 0);
    }
}

void ChildPlan::prepareConfinement(const Confinement& confinement, const ChildOptions& options)
{
    bestEffort_ = confinement.bestEffort;
    // Landlock and a seccomp filter installed without privilege both need it.
    noNewPrivileges_ = confinement.noNewPrivileges || confinement.syscallFilter || confinement.fileSystem;
    noNetwork_ = confinement.noNetwork;
    if (confinement.fileSystem) {
        landlockAbi_ = LandlockRuleset::abi();
        if (landlockAbi_ > 0) {
            const LandlockPaths paths{options.executable.empty() ? arguments_.front() : options.executable,
                options.script, confinement.allowRead, confinement.allowWrite};
            landlock_
                = LandlockRuleset::build(landlockAbi_, paths, workingDirectory_ ? workingDirectory_.get() : AT_FDCWD);
        } else if (!bestEffort_) {
            throw startFailure({true, ChildStep::Landlock, errno, {}}, arguments_.front());
        }
    }
    if (confinement.syscallFilter) {
        if (SyscallFilter::available()) {
            syscallFilter_ = SyscallFilter::build();
        } else if (!bestEffort_) {
            throw startFailure({true, ChildStep::SyscallFilter, errno, {}}, arguments_.front());
        }
    }
}

void ChildPlan::started() noexcept
{
    for (UniqueFd& stream : ownStreams_) {
        stream.reset();
    }
}

std::unique_ptr<OutputCapture> ChildPlan::takeCapture()
{
    if (!captured_[0] && !captured_[1]) {
        return nullptr;
    }
    return std::make_unique<OutputCapture>(std::move(captured_[0]), std::move(captured_[1]), onScriptOutput_);
}

} // namespace worker::parent
