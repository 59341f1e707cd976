#include "jobs.h"

#include "passed_on_signals.h"
#include "posix/io.h"
#include "posix/unique_fd.h"

#include <worker/pool.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace worker::run {
namespace {

constexpr std::size_t chunkSize = 64 * 1024;

// Results as the pool's threads deliver them, numbered by their request, and
// a pipe that wakes the main thread for each.
class Results {
public:
    Results()
        : wake_(parent::makePipe())
    {
        parent::setNonBlocking(wake_.readEnd.get(), true);
        parent::setNonBlocking(wake_.writeEnd.get(), true);
    }

    // Runs on a pool thread.
    void add(std::size_t request, parent::CallResult result)
    {
        {
            const std::lock_guard lock(lock_);
            ready_.emplace(request, std::move(result));
        }
        const char byte = 0;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t written = ::write(wake_.writeEnd.get(), &byte, 1);
    }

    int wakeFd() const noexcept { return wake_.readEnd.get(); }

    // Takes the results that have come: all of them, or with `inOrder` only
    // those that continue the run from `next`.
    std::vector<std::pair<std::size_t, parent::CallResult>> take(bool inOrder, std::size_t next)
    {
        char drained[256];
        while (::read(wake_.readEnd.get(), drained, sizeof drained) > 0) {}
        const std::lock_guard lock(lock_);
        std::vector<std::pair<std::size_t, parent::CallResult>> taken;
        for (auto entry = ready_.begin(); entry != ready_.end() && (!inOrder || entry->first == next); ++next) {
            taken.emplace_back(entry->first, std::move(entry->second));
            entry = ready_.erase(entry);
        }
        return taken;
    }

private:
    parent::Pipe wake_;
    std::mutex lock_;
    std::map<std::size_t, parent::CallResult> ready_;
};

// The stop signals that are not ignored, held back from every thread
// started after this (the pool's) and read from a descriptor instead, so
// that stopping worker-run shuts its pool down rather than orphaning the
// workers. Restores the signal mask when destroyed.
class HeldStopSignals {
public:
    HeldStopSignals()
    {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : PassedOnSignals::signals) {
            struct sigaction current {};
            ::sigaction(signal, nullptr, &current);
            if (current.sa_handler != SIG_IGN) {
                sigaddset(&held, signal);
            }
        }
        ::pthread_sigmask(SIG_BLOCK, &held, &previousMask_);
        fd_.reset(::signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!fd_) {
            const int error = errno;
            ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
            throw std::system_error(error, std::generic_category(), "signalfd");
        }
    }
    HeldStopSignals(const HeldStopSignals&) = delete;
    HeldStopSignals& operator=(const HeldStopSignals&) = delete;
    ~HeldStopSignals() { ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr); }

    int fd() const noexcept { return fd_.get(); }

    // A signal that has come, if one has.
    std::optional<int> take()
    {
        signalfd_siginfo info{};
        if (::read(fd_.get(), &info, sizeof info) != sizeof info) {
            return std::nullopt;
        }
        return static_cast<int>(info.ssi_signo);
    }

private:
    sigset_t previousMask_{};
    parent::UniqueFd fd_;
};

} // namespace

JobsEnd runJobs(const RunOptions& options, const parent::WorkerOptions& workerOptions, StreamFormat& format)
{
    parent::PoolOptions poolOptions;
    poolOptions.worker = workerOptions;
    poolOptions.workers = options.jobs;
    poolOptions.hosts = options.hosts;
    poolOptions.deadline = options.timeout;
    // Both outlive the pool, whose threads they serve.
    HeldStopSignals stopSignals;
    Results results;
    parent::Pool pool(poolOptions);

    // Input waits while this many requests are unprinted, so a slow first
    // request cannot make worker-run hold the whole input.
    const std::size_t window = std::max<std::size_t>(64, 16 * options.jobs);
    const char* const unit = options.mode == Mode::Raw ? "frame " : "line ";
    std::string buffer(chunkSize, '\0');
    std::string output;
    bool reading = true;
    JobsEnd end;
    std::size_t submitted = 0;
    std::size_t printed = 0;
    while (reading || printed < submitted) {
        pollfd fds[] = {{stopSignals.fd(), POLLIN, 0}, {results.wakeFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const bool wantInput = reading && submitted - printed < window;
        if (::poll(fds, wantInput ? 3 : 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[0].revents != 0 && (end.stopSignal = stopSignals.take())) {
            break;
        }
        if (wantInput && fds[2].revents != 0) {
            const parent::IoResult read = parent::readSome(STDIN_FILENO, buffer.data(), buffer.size());
            if (read.kind == parent::IoResult::Kind::Failed) {
                throw std::system_error(read.error, std::generic_category(), "cannot read standard input");
            }
            if (read.kind == parent::IoResult::Kind::EndOfFile) {
                reading = false;
            } else if (read.kind == parent::IoResult::Kind::Progress) {
                format.append(std::string_view(buffer).substr(0, read.count));
            }
            while (auto message = format.next(!reading)) {
                const std::size_t request = submitted++;
                pool.submit(std::move(*message),
                    [&results, request](parent::CallResult result) { results.add(request, std::move(result)); });
            }
        }
        for (auto& [request, result] : results.take(!options.unordered, printed)) {
            if (result.ok()) {
                format.write(result.reply, output);
            } else {
                end.anyFailed = true;
                std::cerr << "worker-run: " << unit << request + 1 << ": " << parent::describe(result) << '\n';
            }
            ++printed;
        }
        try {
            parent::writeAll(STDOUT_FILENO, output, parent::Deadline(parent::forever), "standard output");
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::broken_pipe) {
                throw;
            }
            end.outputClosed = true;
            break;
        }
        output.clear();
    }
    // After a stop or a closed output, what is left is cancelled; otherwise
    // nothing is left.
    pool.shutdown(parent::Queued::Cancel, poolOptions.grace);
    end.unfinishedInput = reading ? 0 : format.held();
    return end;
}

} // namespace worker::run
