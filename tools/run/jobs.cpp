#include "jobs.h"

#include "job_log.h"
#include "memory_to_start.h"
#include "posix/io.h"
#include "progress_line.h"
#include "run_status.h"
#include "standard_input.h"
#include "standard_output.h"
#include "start_failures.h"

#include <worker/pool.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace worker::run {
namespace {

constexpr std::chrono::milliseconds figuresInterval{50};

// A request's result, and how long it took from its submission.
struct Arrived {
    parent::CallResult result;
    std::chrono::steady_clock::duration runtime;
};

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
    void add(std::size_t request, Arrived arrived)
    {
        {
            const std::lock_guard lock(lock_);
            ready_.emplace(request, std::move(arrived));
        }
        const char byte = 0;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t written = ::write(wake_.writeEnd.get(), &byte, 1);
    }

    int wakeFd() const noexcept { return wake_.readEnd.get(); }

    // Takes the results that have come: all of them, or with `inOrder` only
    // those that continue the run from `next`.
    std::vector<std::pair<std::size_t, Arrived>> take(bool inOrder, std::size_t next)
    {
        char drained[256];
        while (::read(wake_.readEnd.get(), drained, sizeof drained) > 0) {}
        const std::lock_guard lock(lock_);
        std::vector<std::pair<std::size_t, Arrived>> taken;
        for (auto entry = ready_.begin(); entry != ready_.end() && (!inOrder || entry->first == next); ++next) {
            taken.emplace_back(entry->first, std::move(entry->second));
            entry = ready_.erase(entry);
        }
        return taken;
    }

private:
    parent::Pipe wake_;
    std::mutex lock_;
    std::map<std::size_t, Arrived> ready_;
};

// What the job log says of a request's host.
std::string hostName(const RunOptions& options, std::size_t host)
{
    if (options.hosts.empty()) {
        return "local";
    }
    std::string words;
    for (const std::string& word : options.hosts.at(host).launcher) {
        words += (words.empty() ? "" : " ") + word;
    }
    return words;
}

} // namespace

int runJobs(const RunOptions& options, StopSignals& stopSignals)
{
    parent::PoolOptions poolOptions;
    poolOptions.worker = workerOptionsFor(options);
    poolOptions.workers = options.jobs;
    poolOptions.hosts = options.hosts;
    poolOptions.startDeadline = options.connectTimeout;
    poolOptions.deadline = options.timeout;
    const auto format = streamFormat(options.mode, options.separator);
    StandardInput input;
    StandardOutput output;
    // Outlives the pool, whose threads it serves.
    Results results;
    parent::Pool pool = startingUnderTheMemoryLimit(options, [&] { return parent::Pool(poolOptions); });

    // Input waits while this many requests are unprinted, so a slow first
    // request cannot make worker-run hold the whole input.
    const std::size_t window = std::max<std::size_t>(64, 16 * options.jobs);
    const char* const unit = options.mode == Mode::Raw ? "frame " : "line ";
    bool reading = true;
    std::size_t failed = 0;
    std::optional<int> stopSignal;
    std::optional<EarlyStop> earlyStop;
    bool outputClosed = false;
    std::size_t records = 0; // of the input, skipped ones included
    std::size_t submitted = 0;
    std::size_t printed = 0;
    struct Submission {
        std::size_t record;
        std::chrono::system_clock::time_point at;
    };
    std::map<std::size_t, Submission> submissions; // of the requests not printed, by request
    std::optional<JobLog> jobLog;
    if (!options.jobLog.empty()) {
        jobLog.emplace(options.jobLog, options.resume);
    }
    auto nextLook = std::chrono::steady_clock::now();
    std::optional<ProgressLine> progress;
    if (options.progress.value_or(::isatty(STDERR_FILENO) == 1)) {
        // A count of frames would need their headers read; lines are counted.
        progress.emplace(STDERR_FILENO,
            options.mode == Mode::Lines ? recordsAhead(input.fd(), options.separator) : std::nullopt);
    }
    // Replies to a terminal would land on the status line.
    const bool outputOnTerminal = progress && ::isatty(output.fd()) == 1;
    // After an early stop, only the replies already taken are written.
    while ((!earlyStop && (reading || printed < submitted)) || output.busy()) {
        // Results wait while standard output has not taken those before.
        const bool wantInput = !earlyStop && reading && submitted - printed < window;
        pollfd fds[] = {{stopSignals.fd(), POLLIN, 0},
            output.busy() ? pollfd{output.fd(), POLLOUT, 0} : pollfd{results.wakeFd(), POLLIN, 0},
            {input.fd(), POLLIN, 0}};
        // Start-up failures that requeue their requests wake nobody: the
        // pool's figures are looked at this often.
        if (::poll(fds, wantInput ? 3 : 2, static_cast<int>(figuresInterval.count())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (fds[0].revents != 0 && (stopSignal = stopSignals.take())) {
            break;
        }
        if (wantInput && fds[2].revents != 0) {
            reading = input.readInto(*format);
            while (auto message = format->next(!reading)) {
                const std::size_t record = ++records;
                if (jobLog && jobLog->replied(record)) {
                    continue;
                }
                const std::size_t request = submitted++;
                const auto start = std::chrono::steady_clock::now();
                submissions.emplace(request, Submission{record, std::chrono::system_clock::now()});
                pool.submit(std::move(*message), [&results, request, start](parent::CallResult result) {
                    results.add(request, {std::move(result), std::chrono::steady_clock::now() - start});
                });
            }
        }
        if (output.busy()) {
            output.flush();
        } else if (!earlyStop) {
            if (const auto now = std::chrono::steady_clock::now(); now >= nextLook) {
                earlyStop = startFailureStop(pool.figures(), options, false);
                nextLook = now + figuresInterval;
            }
            for (auto& [request, arrived] : results.take(!options.unordered, printed)) {
                if (earlyStop) {
                    break;
                }
                parent::CallResult& result = arrived.result;
                if (result.kind == parent::CallResult::Kind::NotStarted
                    && (earlyStop = startFailureStop(pool.figures(), options, true))) {
                    break;
                }
                ++printed;
                const auto submission = submissions.extract(request).mapped();
                if (jobLog) {
                    jobLog->add({request + 1, submission.record, submission.at, arrived.runtime, result.workerPid,
                        hostName(options, result.host), result.ok(), result.ok() ? "" : parent::describe(result)});
                }
                if (result.ok()) {
                    format->write(std::move(result.reply), output);
                    continue;
                }
                if (progress) {
                    progress->erase();
                }
                std::cerr << "worker-run: " << unit << submission.record << ": " << parent::describe(result) << '\n';
                if (options.failedReply) {
                    format->write(*options.failedReply, output);
                }
                if (++failed == options.halt) {
                    earlyStop = EarlyStop{"stopped after " + std::to_string(failed) + " failed requests", 1};
                }
            }
            // The output was idle: what it holds now is the replies just taken.
            if (outputOnTerminal && output.busy()) {
                progress->erase();
            }
            output.flush();
        }
        // A request is logged once its reply is out.
        if (jobLog && !output.busy()) {
            jobLog->write();
        }
        if (progress) {
            progress->show(printed - failed, failed);
        }
        if (output.closed()) {
            outputClosed = true;
            break;
        }
    }
    if (jobLog && !output.busy()) {
        jobLog->write();
    }
    // What is queued is cancelled. Stopped by a signal or early, worker-run
    // does not wait for the running requests either; a closed output gives
    // them the grace period.
    pool.shutdown(
        parent::Queued::Cancel, stopSignal || earlyStop ? std::chrono::milliseconds(0) : poolOptions.grace);
    if (progress) {
        progress->finish(printed - failed, failed);
    }
    if (stopSignal) {
        // A Ctrl-C at a terminal: the person who pressed it is told how far
        // the run got. A program that stops worker-run is not.
        if (*stopSignal == SIGINT && ::isatty(STDERR_FILENO) == 1) {
            std::cerr << "worker-run: interrupted: " << printed - failed << " answered, " << failed << " failed, "
                      << submitted - printed << " not done\n";
        }
        return signalStatus(*stopSignal);
    }
    if (outputClosed) {
        return signalStatus(SIGPIPE);
    }
    if (earlyStop) {
        std::cerr << "worker-run: " << earlyStop->why << '\n';
        return earlyStop->status;
    }
    if (const std::size_t unfinished = reading ? 0 : format->held()) {
        std::cerr << droppedInputLine(unfinished);
        return ownFailure;
    }
    return failed > 0 ? 1 : 0;
}

} // namespace worker::run
