#include "confinement/child_setup.h"
#include "posix/deadline.h"
#include "posix/io.h"
#include "start/child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
namespace {

ExitResult fromWaitStatus(int status)
{
    return WIFSIGNALED(status) ? ExitResult::signaled(WTERMSIG(status)) : ExitResult::exited(WEXITSTATUS(status));
}

ExitResult reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
    }
    return fromWaitStatus(status);
}

// Tells the parent why the child could not start, and ends it.
[[noreturn]] void reportFailure(int report)
{
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only, on
// what the parent prepared in `options` (no allocation, no locks). Each step
// that shapes the child's process goes here, in order, before the exec. A
// failure is written to `report` as an errno value.
[[noreturn]] void execChild(char* const argv[], const SpawnOptions& options, int report)
{
    const auto fail = [report] { reportFailure(report); };
    for (int stream = 0; stream < 3; ++stream) {
        const int from = options.standardStreams[static_cast<std::size_t>(stream)];
        if (from != stream && ::dup2(from, stream) < 0) {
            fail();
        }
    }
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        fail();
    }
    for (int fd : options.inherited) {
        if (::fcntl(fd, F_SETFD, 0) != 0) {
            fail();
        }
    }
    struct sigaction action {};
    action.sa_handler = options.ignoreSigpipe ? SIG_IGN : SIG_DFL;
    sigset_t none;
    sigemptyset(&none);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0 || ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        fail();
    }
    if (options.setup != nullptr) {
        if (const int error = options.setup->apply(); error != 0) {
            errno = error;
            fail();
        }
        if (char* const* environment = options.setup->environment()) {
            ::execve(argv[0], argv, environment);
            reportFailure(report);
        }
    }
    ::execv(argv[0], argv);
    reportFailure(report);
}

} // namespace

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    // Closes on exec, so a read that finds it empty means exec succeeded.
    Pipe report = makePipe();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot start " + argv[0] + ": fork");
    }
    if (pid == 0) {
        execChild(args.data(), options, report.writeEnd.get());
    }
    report.writeEnd.reset();
    ChildProcess child(pid);
    child.pidFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!child.pidFd_) {
        throw std::system_error(errno, std::generic_category(), "cannot watch " + argv[0] + ": pidfd_open");
    }

    int error = 0;
    const IoResult reported = readSome(report.readEnd.get(), &error, sizeof error);
    if (reported.kind == IoResult::Kind::Progress && reported.count == sizeof error) {
        child.kill();
        throw std::system_error(error, std::generic_category(), "cannot start " + argv[0]);
    }
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1))
    , pidFd_(std::move(other.pidFd_))
    , result_(std::exchange(other.result_, std::nullopt))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        killAndReap();
        pid_ = std::exchange(other.pid_, -1);
        pidFd_ = std::move(other.pidFd_);
        result_ = std::exchange(other.result_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    killAndReap();
}

void ChildProcess::requireProcess() const
{
    if (pid_ <= 0) {
        throw std::logic_error("no child process");
    }
}

std::optional<ExitResult> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    requireProcess();
    if (!result_) {
        if (!waitUntilReady(pidFd_.get(), POLLIN, Deadline(timeout))) {
            return std::nullopt;
        }
        result_ = reap(pid_);
    }
    return result_;
}

ExitResult ChildProcess::kill()
{
    requireProcess();
    if (!result_) {
        ::kill(pid_, SIGKILL);
        result_ = reap(pid_);
    }
    return *result_;
}

void ChildProcess::killAndReap() noexcept
{
    if (pid_ > 0 && !result_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
}

} // namespace worker::parent
