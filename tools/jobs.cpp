#include "jobs.h"

#include <worker/io.h>
#include <worker/pool.h>
#include <worker/unique_fd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <map>
#include <mutex>
#include <poll.h>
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

} // namespace

int runJobs(const RunOptions& options, const parent::WorkerOptions& workerOptions, StreamFormat& format)
{
    parent::PoolOptions poolOptions;
    poolOptions.worker = workerOptions;
    poolOptions.workers = options.jobs;
    poolOptions.deadline = options.timeout;
    // Results waits for the pool's threads, so it outlives the pool.
    Results results;
    parent::Pool pool(poolOptions);

    // Input waits while this many requests are unprinted, so a slow first
    // request cannot make worker-run hold the whole input.
    const std::size_t window = std::max<std::size_t>(64, 16 * options.jobs);
    const char* const unit = options.mode == Mode::Raw ? "frame " : "line ";
    std::string buffer(chunkSize, '\0');
    std::string output;
    bool reading = true;
    bool anyFailed = false;
    std::size_t submitted = 0;
    std::size_t printed = 0;
    while (reading || printed < submitted) {
        pollfd fds[] = {{results.wakeFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const bool wantInput = reading && submitted - printed < window;
        if (::poll(fds, wantInput ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (wantInput && fds[1].revents != 0) {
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
                anyFailed = true;
                std::cerr << "worker-run: " << unit << request + 1 << ": " << parent::describe(result) << '\n';
            }
            ++printed;
        }
        parent::writeAll(STDOUT_FILENO, output, parent::Deadline(parent::forever), "standard output");
        output.clear();
    }
    pool.shutdown(parent::Queued::Finish, poolOptions.grace);
    return anyFailed ? 1 : 0;
}

} // namespace worker::run
