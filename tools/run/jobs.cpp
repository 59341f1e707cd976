#include "jobs.h"

#include "posix/io.h"
#include "run_status.h"
#include "standard_input.h"
#include "standard_output.h"

#include <worker/pool.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace worker::run {
namespace {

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

} // namespace

int runJobs(const RunOptions& options, StopSignals& stopSignals)
{
    parent::PoolOptions poolOptions;
    poolOptions.worker = workerOptionsFor(options);
    poolOptions.workers = options.jobs;
    poolOptions.hosts = options.hosts;
    poolOptions.startDeadline = options.connectTimeout;
    poolOptions.deadline = options.timeout;
    const auto format = streamFormat(options.mode);
    StandardInput input;
    StandardOutput output;
    // Outlives the pool, whose threads it serves.
    Results results;
    parent::Pool pool(poolOptions);

    // Input waits while this many requests are unprinted, so a slow first
    // request cannot make worker-run hold the whole input.
    const std::size_t window = std::max<std::size_t>(64, 16 * options.jobs);
    const char* const unit = options.mode == Mode::Raw ? "frame " : "line ";
    bool reading = true;
    bool anyFailed = false;
    std::optional<int> stopSignal;
    bool outputClosed = false;
    std::size_t submitted = 0;
    std::size_t printed = 0;
    while (reading || printed < submitted || output.busy()) {
        // Results wait while standard output has not taken those before.
        const bool wantInput = reading && submitted - printed < window;
        pollfd fds[] = {{stopSignals.fd(), POLLIN, 0},
            output.busy() ? pollfd{output.fd(), POLLOUT, 0} : pollfd{results.wakeFd(), POLLIN, 0},
            {input.fd(), POLLIN, 0}};
        if (::poll(fds, wantInput ? 3 : 2, -1) < 0) {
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
                const std::size_t request = submitted++;
                pool.submit(std::move(*message),
                    [&results, request](parent::CallResult result) { results.add(request, std::move(result)); });
            }
        }
        if (output.busy()) {
            output.flush();
        } else {
            std::string replies;
            for (auto& [request, result] : results.take(!options.unordered, printed)) {
                if (result.ok()) {
                    format->write(result.reply, replies);
                } else {
                    anyFailed = true;
                    std::cerr << "worker-run: " << unit << request + 1 << ": " << parent::describe(result) << '\n';
                }
                ++printed;
            }
            output.write(std::move(replies));
        }
        if (output.closed()) {
            outputClosed = true;
            break;
        }
    }
    // After a stop or a closed output, what is left is cancelled; otherwise
    // nothing is left.
    pool.shutdown(parent::Queued::Cancel, poolOptions.grace);
    if (stopSignal) {
        return signalStatus(*stopSignal);
    }
    if (outputClosed) {
        return signalStatus(SIGPIPE);
    }
    if (const std::size_t unfinished = reading ? 0 : format->held()) {
        std::cerr << droppedInputLine(unfinished);
        return ownFailure;
    }
    return anyFailed ? 1 : 0;
}

} // namespace worker::run
