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
// a pipe that wakes the main thread when some have come. The pool's threads
// only append under the lock, and one byte in the pipe is enough, so that
// they seldom wait for the main thread or wake it for nothing.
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
            arrived_.emplace_back(request, std::move(arrived));
            if (woken_) {
                return;
            }
            woken_ = true;
        }
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(wake_.writeEnd.get(), &byte, 1);
    }

    int wakeFd() const noexcept { return wake_.readEnd.get(); }

    // Takes the results that have come: all of them, or with `inOrder` only
    // those that continue the run from `next`.
    std::vector<std::pair<std::size_t, Arrived>> take(bool inOrder, std::size_t next)
    {
        char drained[16];
        while (::read(wake_.readEnd.get(), drained, sizeof drained) > 0) {}
        std::vector<std::pair<std::size_t, Arrived>> arrived;
        {
            const std::lock_guard lock(lock_);
            arrived.swap(arrived_);
            woken_ = false;
        }
        for (auto& [request, result] : arrived) {
            ready_.emplace(request, std::move(result));
        }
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
    std::vector<std::pair<std::size_t, Arrived>> arrived_; // under the lock
    bool woken_ = false;                                   // a byte waits in the pipe; under the lock
    std::map<std::size_t, Arrived> ready_;                 // the main thread's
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

parent::PoolOptions poolOptionsFor(const RunOptions& options)
{
    parent::PoolOptions poolOptions;
    poolOptions.worker = workerOptionsFor(options);
    poolOptions.workers = options.jobs;
    poolOptions.hosts = options.hosts;
    poolOptions.startDeadline = options.connectTimeout;
    poolOptions.deadline = options.timeout;
    // A remote worker's confinement is in words for its far end, which the
    // pool cannot read: one request at a time for a confined one here too.
    poolOptions.pipeline = options.pipeline > 0 || !options.controls.confinement.any() ? options.pipeline : 1;
    poolOptions.safeToRetry = options.safeToRetry;
    return poolOptions;
}

// One run of the jobs: standard input's messages submitted to the pool, its
// results printed, until the input is answered, a signal or a closed output
// stops it, or it stops early.
class JobsRun {
public:
    JobsRun(const RunOptions& options, StopSignals& stopSignals)
        : options_(options)
        , stopSignals_(stopSignals)
        , poolOptions_(poolOptionsFor(options))
        , format_(streamFormat(options.mode, options.separator))
        , pool_(startingUnderTheMemoryLimit(options, [&] { return parent::Pool(poolOptions_); }))
        // Input waits while this many requests are unprinted, so a slow
        // first request cannot make worker-run hold the whole input.
        , window_(std::max<std::size_t>(64, 16 * options.jobs))
        , unit_(options.mode == Mode::Raw ? "frame " : "line ")
    {
        if (!options.jobLog.empty()) {
            jobLog_.emplace(options.jobLog, options.resume);
        }
        if (options.progress.value_or(::isatty(STDERR_FILENO) == 1)) {
            // A count of frames would need their headers read; lines are
            // counted.
            progress_.emplace(STDERR_FILENO,
                options.mode == Mode::Lines ? recordsAhead(input_.fd(), options.separator) : std::nullopt);
        }
        // Replies to a terminal would land on the status line.
        outputOnTerminal_ = progress_ && ::isatty(output_.fd()) == 1;
    }

    // Returns the exit status (see runJobs).
    int run()
    {
        loop();
        return end();
    }

private:
    struct Submission {
        std::size_t record;
        std::chrono::system_clock::time_point at;
    };

    void loop()
    {
        // After an early stop, only the replies already taken are written.
        while ((!earlyStop_ && (reading_ || printed_ < submitted_)) || output_.busy()) {
            // Results wait while standard output has not taken those before.
            const bool wantInput = !earlyStop_ && reading_ && submitted_ - printed_ < window_;
            pollfd fds[] = {{stopSignals_.fd(), POLLIN, 0},
                output_.busy() ? pollfd{output_.fd(), POLLOUT, 0} : pollfd{results_.wakeFd(), POLLIN, 0},
                {input_.fd(), POLLIN, 0}};
            // Start-up failures that requeue their requests wake nobody: the
            // pool's figures are looked at this often.
            if (::poll(fds, wantInput ? 3 : 2, static_cast<int>(figuresInterval.count())) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (fds[0].revents != 0 && (stopSignal_ = stopSignals_.take())) {
                break;
            }
            if (wantInput && fds[2].revents != 0) {
                submitInput();
            }
            if (output_.busy()) {
                output_.flush();
            } else if (!earlyStop_) {
                printResults();
            }
            // A request is logged once its reply is out.
            if (jobLog_ && !output_.busy()) {
                jobLog_->write();
            }
            if (progress_) {
                progress_->show(printed_ - failed_, failed_);
            }
            if (output_.closed()) {
                outputClosed_ = true;
                break;
            }
        }
    }

    // Submits the messages that standard input has completed, but those the
    // job log says were answered.
    void submitInput()
    {
        reading_ = input_.readInto(*format_);
        // What one read completed goes to the pool at once.
        const std::size_t first = submitted_;
        const auto start = std::chrono::steady_clock::now();
        const auto at = std::chrono::system_clock::now();
        std::vector<std::string> messages;
        while (auto message = format_->next(!reading_)) {
            const std::size_t record = ++records_;
            if (jobLog_ && jobLog_->replied(record)) {
                continue;
            }
            submissions_.emplace(submitted_++, Submission{record, at});
            messages.push_back(std::move(*message));
        }
        if (!messages.empty()) {
            pool_.submit(std::move(messages), [this, first, start](std::size_t i, parent::CallResult result) {
                results_.add(first + i, {std::move(result), std::chrono::steady_clock::now() - start});
            });
        }
    }

    // Prints the results that have come (in input order, unless
    // --unordered), until one stops the run early.
    void printResults()
    {
        if (const auto now = std::chrono::steady_clock::now(); now >= nextLook_) {
            earlyStop_ = startFailureStop(pool_.figures(), options_, false);
            nextLook_ = now + figuresInterval;
        }
        for (auto& [request, arrived] : results_.take(!options_.unordered, printed_)) {
            if (earlyStop_) {
                break;
            }
            if (arrived.result.kind == parent::CallResult::Kind::NotStarted
                && (earlyStop_ = startFailureStop(pool_.figures(), options_, true))) {
                break;
            }
            print(request, arrived);
        }
        // The output was idle: what it holds now is the replies just taken.
        if (outputOnTerminal_ && output_.busy()) {
            progress_->erase();
        }
        output_.flush();
    }

    // One result: logged, its reply written, or its failure told (and
    // --failed-reply written in its place), counted for --halt.
    void print(std::size_t request, Arrived& arrived)
    {
        parent::CallResult& result = arrived.result;
        ++printed_;
        const auto submission = submissions_.extract(request).mapped();
        if (jobLog_) {
            jobLog_->add({request + 1, submission.record, submission.at, arrived.runtime, result.workerPid,
                hostName(options_, result.host), result.ok(), result.ok() ? "" : parent::describe(result)});
        }
        if (result.ok()) {
            format_->write(std::move(result.reply), output_);
            return;
        }
        if (progress_) {
            progress_->erase();
        }
        std::cerr << "worker-run: " << unit_ << submission.record << ": " << parent::describe(result) << '\n';
        if (options_.failedReply) {
            format_->write(*options_.failedReply, output_);
        }
        if (++failed_ == options_.halt) {
            earlyStop_ = EarlyStop{"stopped after " + std::to_string(failed_) + " failed requests", 1};
        }
    }

    // Shuts the pool down and says how the run ended.
    int end()
    {
        if (jobLog_ && !output_.busy()) {
            jobLog_->write();
        }
        // What is queued is cancelled. Stopped by a signal or early,
        // worker-run does not wait for the running requests either; a closed
        // output gives them the grace period.
        pool_.shutdown(
            parent::Queued::Cancel, stopSignal_ || earlyStop_ ? std::chrono::milliseconds(0) : poolOptions_.grace);
        if (progress_) {
            progress_->finish(printed_ - failed_, failed_);
        }
        if (stopSignal_) {
            // A Ctrl-C at a terminal: the person who pressed it is told how
            // far the run got. A program that stops worker-run is not.
            if (*stopSignal_ == SIGINT && ::isatty(STDERR_FILENO) == 1) {
                std::cerr << "worker-run: interrupted: " << printed_ - failed_ << " answered, " << failed_
                          << " failed, " << submitted_ - printed_ << " not done\n";
            }
            return signalStatus(*stopSignal_);
        }
        if (outputClosed_) {
            return signalStatus(SIGPIPE);
        }
        if (earlyStop_) {
            std::cerr << "worker-run: " << earlyStop_->why << '\n';
            return earlyStop_->status;
        }
        if (const std::size_t unfinished = reading_ ? 0 : format_->held()) {
            std::cerr << droppedInputLine(unfinished);
            return ownFailure;
        }
        return failed_ > 0 ? 1 : 0;
    }

    const RunOptions& options_;
    StopSignals& stopSignals_;
    const parent::PoolOptions poolOptions_;
    const std::unique_ptr<StreamFormat> format_;
    StandardInput input_;
    StandardOutput output_;
    // Outlives the pool, whose threads it serves.
    Results results_;
    parent::Pool pool_;
    const std::size_t window_;
    const char* const unit_;
    std::optional<JobLog> jobLog_;
    std::optional<ProgressLine> progress_;
    bool outputOnTerminal_ = false;
    bool reading_ = true;
    std::size_t records_ = 0; // of the input, skipped ones included
    std::size_t submitted_ = 0;
    std::size_t printed_ = 0;
    std::size_t failed_ = 0;
    std::map<std::size_t, Submission> submissions_; // of the requests not printed, by request
    std::chrono::steady_clock::time_point nextLook_ = std::chrono::steady_clock::now();
    std::optional<int> stopSignal_;
    std::optional<EarlyStop> earlyStop_;
    bool outputClosed_ = false;
};

} // namespace

int runJobs(const RunOptions& options, StopSignals& stopSignals)
{
    return JobsRun(options, stopSignals).run();
}

} // namespace worker::run
