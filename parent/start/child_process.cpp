/*
 * Starts a child from a ChildPlan and holds it by its pidfd until it is reaped. spawn() repeats
 * the clone while layers can be given up, waits for the start, and then tells from the shared
 * report whether it worked. wait() and kill() both go through reap() and keep its result in
 * result_, after which the child is neither signalled nor waited for again. A child not yet reaped
 * when its object is destroyed or assigned to is killed.
 */
#include "start/child_process.h"

#include "posix/deadline.h"
#include "posix/io.h"
#include "reaper/reaper_protocol.h"
#include "start/child_report.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace worker::parent {
namespace {

// waitid's P_PIDFD, which the C library's headers here do not name yet.
constexpr auto byPidFd = static_cast<idtype_t>(3);

// Every signal held back from the calling thread while it lives, so that
// none is handled in a child between its creation and the moment it resets
// its signals.
class HeldSignals {
public:
    HeldSignals() noexcept
    {
        sigset_t all;
        sigfillset(&all);
        // A child begins with the mask of the thread that made it, so the hold covers its first
        // steps as well.
        pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// waitid asked for WEXITED reports either an exit or a death by signal; in the second case the
// status is the signal's number, 9 for SIGKILL.
ExitResult endingOf(int code, int status)
{
    return code == CLD_EXITED ? ExitResult::exited(status) : ExitResult::signaled(status);
}

} // namespace

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const ChildOptions& options)
{
    ChildPlan plan(argv, options);
    SharedReport report;
    int pidFd = -1;
    pid_t pid;
    for (;;) {
        {
            // The inner scope gives the signals back before giveUpCloneLayer(), which may make a
            // trial child or throw. pthread_sigmask returns its errors instead of setting errno,
            // so makeChild()'s errno outlives the scope.
            const HeldSignals held;
            pid = plan.makeChild(report.get(), pidFd);
        }
        // A namespace the kernel would not make: another try without it
        // under best effort, the start failure naming it otherwise.
        if (pid >= 0 || plan.cloneFlags() == 0 || !plan.giveUpCloneLayer(errno)) {
            break;
        }
    }
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot start " + argv[0] + ": clone");
    }
    // From here an exception kills and reaps the child through this object's destructor.
    ChildProcess child;
    child.pid_ = pid;
    child.pidFd_.reset(pidFd);
    child.ending_ = plan.takeEnding();
    child.cgroup_ = plan.takeCgroup();
    plan.awaitStart();
    // Read only after awaitStart(), because the child may write to the report until its exec or
    // end. kill() also reaps, so a failed start leaves no zombie.
    if (report.get().failed || report.get().reaperError != 0) {
        child.kill();
        throw startFailure(report.get(), argv[0]);
    }
    child.confinement_ = report.get().layers;
    child.capture_ = plan.takeCapture();
    return child;
}

// A moved-from optional still holds a value, so cgroup_ and result_ are exchanged for nothing; the
// -1 left in pid_ marks the source as having no process.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1))
    , pidFd_(std::move(other.pidFd_))
    , confinement_(other.confinement_)
    , capture_(std::move(other.capture_))
    , ending_(std::move(other.ending_))
    , cgroup_(std::exchange(other.cgroup_, std::nullopt))
    , result_(std::exchange(other.result_, std::nullopt))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child held so far has to be ended while its pidfd is still here to reach it.
        killAndReap();
        pid_ = std::exchange(other.pid_, -1);
        pidFd_ = std::move(other.pidFd_);
        confinement_ = other.confinement_;
        capture_ = std::move(other.capture_);
        ending_ = std::move(other.ending_);
        cgroup_ = std::exchange(other.cgroup_, std::nullopt);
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

ExitResult ChildProcess::reap()
{
    siginfo_t info{};
    ExitResult result = ExitResult::unknown();
    for (;;) {
        if (::waitid(byPidFd, static_cast<id_t>(pidFd_.get()), &info, WEXITED) == 0) {
            result = endingOf(info.si_code, info.si_status);
            break;
        }
        // The system reaped it already: its status is gone.
        if (errno == ECHILD) {
            break;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitid");
        }
    }
    // Under a reaper, waitid told how the reaper ended; the worker's own ending, when one was
    // written, takes its place.
    if (const auto word = reapersWord()) {
        result = *word;
    }
    if (capture_) {
        capture_->finish();
    }
    // A cgroup can be removed only when no process is left in it, hence after the reaping.
    cgroup_.reset();
    return result;
}

std::optional<ExitResult> ChildProcess::reapersWord() const noexcept
{
    reaper::Ending ending{};
    // Anything but a whole Ending, be it end of file, an error or an empty pipe, counts as no
    // word.
    if (ending_ && ::read(ending_.get(), &ending, sizeof ending) == sizeof ending) {
        return endingOf(ending.code, ending.status);
    }
    return std::nullopt;
}

std::optional<ExitResult> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    requireProcess();
    if (!result_) {
        // A pidfd turns readable when its process ends, so reap() does not hold the caller beyond
        // the timeout by waiting for that end.
        if (!waitUntilReady(pidFd_.get(), POLLIN, Deadline(timeout))) {
            return std::nullopt;
        }
        result_ = reap();
    }
    return result_;
}

ExitResult ChildProcess::kill()
{
    requireProcess();
    if (!result_) {
        ::syscall(SYS_pidfd_send_signal, pidFd_.get(), SIGKILL, nullptr, 0U);
        // A child that ended before the signal came is still reaped with its real ending, so the
        // result need not be SIGKILL.
        result_ = reap();
    }
    return *result_;
}

// For cleanup, where nothing may be thrown: a waitid error other than EINTR just ends the loop,
// and no result is recorded.
void ChildProcess::killAndReap() noexcept
{
    if (pid_ > 0 && !result_) {
        ::syscall(SYS_pidfd_send_signal, pidFd_.get(), SIGKILL, nullptr, 0U);
        siginfo_t info{};
        while (::waitid(byPidFd, static_cast<id_t>(pidFd_.get()), &info, WEXITED) < 0 && errno == EINTR) {}
        if (capture_) {
            capture_->finish();
        }
        cgroup_.reset();
    }
}

} // namespace worker::parent
