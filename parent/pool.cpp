#include "latency_window.h"
#include "posix/deadline.h"
#include "posix/io.h"
#include "resident_memory.h"

#include <worker/caller.h>
#include <worker/pool.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace worker::parent {
namespace {

using Clock = std::chrono::steady_clock;

struct Job {
    std::string request;
    std::function<void(CallResult)> done;
    Clock::time_point submitted;
    // The groups (by index) of the workers that ended on it before their
    // first reply.
    std::vector<std::size_t> failedOn;
};

// The workers started alike: the pool's own, or one host's.
struct Group {
    std::size_t workers;
    WorkerOptions worker;
    std::string launcher; // its words, for messages; empty for the pool's own
    HostFigures failures;
};

// The last line a remote worker's launcher wrote on standard error, written
// on the library's capturing thread.
struct LastLine {
    std::mutex lock;
    std::string line;
};

// One worker's place in the pool and the thread that serves it. The thread
// alone replaces `caller`, under the pool's lock, so that shutdown can kill
// whichever worker is there.
struct Slot {
    Group* group = nullptr;
    std::unique_ptr<Caller> caller;
    std::shared_ptr<LastLine> lastError; // of the current worker, when remote
    std::size_t replies = 0;             // by the current worker
    bool killedByShutdown = false;
    std::thread thread;
};

} // namespace

struct Pool::State {
    explicit State(const PoolOptions& poolOptions)
        : options(poolOptions)
    {
        if (options.hosts.empty()) {
            groups.push_back({std::max<std::size_t>(options.workers, 1), options.worker, {}, {}});
        }
        for (const PoolHost& host : options.hosts) {
            Group group{host.workers, options.worker, {}, {}};
            group.worker.prefix = host.launcher;
            if (!group.worker.remote) {
                group.worker.remote = RemoteWorker{};
            }
            for (const std::string& word : host.launcher) {
                group.launcher += (group.launcher.empty() ? "" : " ") + word;
            }
            groups.push_back(std::move(group));
        }
        if (!options.hosts.empty() && std::all_of(options.hosts.begin(), options.hosts.end(), [](const PoolHost& host) {
                return host.workers == 0;
            })) {
            throw std::invalid_argument("a pool's hosts have no workers");
        }
    }

    // The thread of a slot. The first slot's starts its worker before
    // anything else and reports how that went through `firstStart`; it ends
    // at once if the start failed.
    void serve(Slot& slot, std::promise<void>* firstStart) noexcept;
    void serveRequests(Slot& slot);
    // Gives the slot a worker, after the pause that start-up failures call
    // for; false once the pool is stopping and nothing is left to do.
    bool startWorker(Slot& slot);
    // Starts a worker in the slot; the failure's text when it cannot.
    std::optional<std::string> tryStart(Slot& slot);
    // A new worker for the slot; throws std::system_error when it cannot
    // start.
    std::unique_ptr<Caller> startCaller(Slot& slot);
    void replaceWorker(Slot& slot, std::unique_ptr<Caller> next);
    // The oldest queued job; with `wait`, once there is one or the pool is
    // stopping.
    std::optional<Job> take(bool wait);
    // Updates the worker's standing after a call, replacing it when needed;
    // may turn the result into Cancelled. True when it was a start-up
    // failure.
    bool afterCall(Slot& slot, CallResult& result);
    // Whether the job goes back to the queue after a start-up failure
    // rather than failing; if so, it is queued again.
    bool retryElsewhere(const Slot& slot, Job& job);
    void noteStartFailure(Group& group, std::string why);
    // Whether a group not among `besides` (indexes) is not failing to
    // start now.
    bool aGroupServes(const std::vector<std::size_t>& besides) const;
    std::size_t indexOf(const Group& group) const { return static_cast<std::size_t>(&group - groups.data()); }
    bool recycleDue(const Slot& slot) const;
    // Counts a taken job's result and hands it over.
    void deliver(Job& job, CallResult result);

    const PoolOptions options;
    std::vector<Group> groups; // fixed once built
    mutable std::mutex lock;
    std::condition_variable work;     // a job was queued, or the pool is stopping
    std::condition_variable progress; // the last request was answered, or a thread ended
    std::condition_variable closing;  // the pool stopped taking requests
    std::deque<Job> queue;
    bool accepting = true;
    bool stopping = false; // threads end once the queue is empty
    Clock::time_point graceEnd;
    std::size_t serving = 0; // threads not yet ended
    std::vector<std::unique_ptr<Slot>> slots;
    PoolFigures counts; // all but the queue and the latencies
    LatencyWindow latencies;
    std::mutex shuttingDown; // makes a second shutdown wait for the first
};

Pool::Pool(const PoolOptions& options)
    : state_(std::make_unique<State>(options))
{
    State& state = *state_;
    // Every worker starts on a slot's thread (a worker that dies with the
    // thread that started it lives as long as the pool), but the first
    // one's failure is thrown here, so that a wrong program or option shows
    // at once.
    std::promise<void> firstStart;
    std::future<void> firstStarted = firstStart.get_future();
    try {
        std::size_t started = 0;
        for (Group& group : state.groups) {
            for (std::size_t i = 0; i < group.workers; ++i, ++started) {
                auto slot = std::make_unique<Slot>();
                Slot& placed = *slot;
                placed.group = &group;
                {
                    const std::lock_guard lock(state.lock);
                    state.slots.push_back(std::move(slot));
                    ++state.serving;
                }
                std::promise<void>* const report = started == 0 ? &firstStart : nullptr;
                placed.thread = std::thread([&state, &placed, report] { state.serve(placed, report); });
                if (started == 0) {
                    firstStarted.get();
                }
            }
        }
    } catch (...) {
        shutdown(Queued::Cancel, std::chrono::milliseconds(0));
        throw;
    }
}

Pool::~Pool()
{
    shutdown(Queued::Cancel, state_->options.grace);
}

std::future<CallResult> Pool::submit(std::string request)
{
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto future = promise->get_future();
    submit(std::move(request), [promise](CallResult result) { promise->set_value(std::move(result)); });
    return future;
}

void Pool::submit(std::string request, std::function<void(CallResult)> done)
{
    State& state = *state_;
    {
        const std::lock_guard lock(state.lock);
        if (state.accepting) {
            state.queue.push_back({std::move(request), std::move(done), Clock::now(), {}});
            state.work.notify_one();
            return;
        }
        ++state.counts.cancelled;
    }
    done(CallResult::cancelled());
}

void Pool::shutdown(Queued queued, std::chrono::milliseconds grace)
{
    State& state = *state_;
    const std::lock_guard once(state.shuttingDown);
    std::unique_lock lock(state.lock);
    if (state.stopping) {
        return;
    }
    state.accepting = false;
    state.closing.notify_all();
    if (queued == Queued::Finish) {
        // Every request gets its result, bounded by its deadline alone; the
        // grace period starts once they all have.
        state.progress.wait(lock, [&state] { return state.queue.empty() && state.counts.running == 0; });
    } else {
        std::deque<Job> cancelled = std::move(state.queue);
        state.queue.clear();
        state.counts.cancelled += cancelled.size();
        lock.unlock();
        for (Job& job : cancelled) {
            job.done(CallResult::cancelled());
        }
        lock.lock();
    }
    state.graceEnd = Clock::now() + grace;
    state.stopping = true;
    state.work.notify_all();
    if (!state.progress.wait_until(lock, state.graceEnd, [&state] { return state.serving == 0; })) {
        for (const auto& slot : state.slots) {
            if (slot->caller) {
                slot->killedByShutdown = true;
                slot->caller->kill();
            }
        }
    }
    lock.unlock();
    for (const auto& slot : state.slots) {
        if (slot->thread.joinable()) {
            slot->thread.join();
        }
    }
}

PoolFigures Pool::figures() const
{
    const State& state = *state_;
    PoolFigures figures;
    std::vector<std::chrono::microseconds> latencies;
    {
        const std::lock_guard lock(state.lock);
        figures = state.counts;
        figures.queued = state.queue.size();
        for (const Group& group : state.groups) {
            figures.startFailuresInARow = std::max(figures.startFailuresInARow, group.failures.startFailuresInARow);
            if (!state.options.hosts.empty()) {
                figures.hosts.push_back(group.failures);
            }
        }
        latencies = state.latencies.snapshot();
    }
    std::sort(latencies.begin(), latencies.end());
    figures.latencyMedian = percentile(latencies, 0.5);
    figures.latency90 = percentile(latencies, 0.9);
    figures.latency99 = percentile(latencies, 0.99);
    figures.latencyMax = percentile(latencies, 1.0);
    return figures;
}

void Pool::State::serve(Slot& slot, std::promise<void>* firstStart) noexcept
{
    bool started = true;
    if (firstStart) {
        try {
            replaceWorker(slot, startCaller(slot));
            firstStart->set_value();
        } catch (...) {
            firstStart->set_exception(std::current_exception());
            started = false;
        }
    }
    if (started) {
        serveRequests(slot);
    }
    const std::lock_guard guard(lock);
    --serving;
    progress.notify_all();
}

void Pool::State::serveRequests(Slot& slot)
{
    for (;;) {
        if (!slot.caller && !startWorker(slot)) {
            break;
        }
        if (!slot.caller) {
            continue; // it could not start; the next start waits a while
        }
        std::optional<Job> job = take(true);
        if (!job) {
            break;
        }
        // A worker that served and then ended while idle is replaced
        // without failing a request it never saw.
        if (slot.replies > 0 && slot.caller->ended()) {
            {
                const std::lock_guard guard(lock);
                ++counts.restarts;
            }
            if (const auto error = tryStart(slot)) {
                deliver(*job, CallResult::notStarted(*error));
                continue;
            }
        }
        CallResult result = CallResult::cancelled();
        try {
            result = slot.caller->call(job->request, options.deadline);
        } catch (const std::exception&) {
            // The pool's own system calls failed: the worker cannot be
            // trusted to be in step any more.
            result = CallResult::workerEnded(slot.caller->kill());
        }
        if (afterCall(slot, result) && retryElsewhere(slot, *job)) {
            continue;
        }
        deliver(*job, std::move(result));
    }
    if (slot.caller) {
        slot.caller->finish(std::max(
            std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(graceEnd - Clock::now())));
        replaceWorker(slot, nullptr);
    }
}

bool Pool::State::startWorker(Slot& slot)
{
    {
        std::unique_lock guard(lock);
        if (const std::size_t failures = slot.group->failures.startFailuresInARow; failures > 0) {
            const auto doublings = std::min<std::size_t>(failures - 1, 30);
            const auto delay = std::min(
                options.maxRestartDelay, std::chrono::milliseconds(options.restartDelay * (1LL << doublings)));
            // A shutdown does not wait: what is queued is finished or
            // failed the faster.
            closing.wait_for(guard, delay, [this] { return !accepting; });
        }
        if (stopping && queue.empty()) {
            return false;
        }
    }
    if (const auto error = tryStart(slot)) {
        // A pool that cannot start workers must not hold requests forever:
        // each failed start fails one, unless another host may take it.
        bool failOne = false;
        {
            const std::lock_guard guard(lock);
            failOne = !aGroupServes({indexOf(*slot.group)});
        }
        if (std::optional<Job> job = failOne ? take(false) : std::nullopt) {
            deliver(*job, CallResult::notStarted(*error));
        }
    }
    return true;
}

std::optional<std::string> Pool::State::tryStart(Slot& slot)
{
    try {
        replaceWorker(slot, startCaller(slot));
        return std::nullopt;
    } catch (const std::system_error& error) {
        noteStartFailure(*slot.group, error.what());
        return error.what();
    }
}

std::unique_ptr<Caller> Pool::State::startCaller(Slot& slot)
{
    const WorkerOptions& worker = slot.group->worker;
    const StreamTarget& errors = worker.controls.standardError;
    if (!worker.remote || (errors.kind != StreamTarget::Kind::Inherit && errors.kind != StreamTarget::Kind::Capture)) {
        slot.lastError = nullptr;
        return std::make_unique<Caller>(worker);
    }
    // The launcher says on standard error why it could not reach its host,
    // so its lines pass through here on their way to where they were going.
    auto lastError = std::make_shared<LastLine>();
    WorkerOptions capturing = worker;
    capturing.controls.standardError = StreamTarget::capture();
    capturing.controls.onScriptOutput
        = [lastError, passOn = worker.controls.onScriptOutput](ScriptStream stream, std::string_view line) {
              if (passOn) {
                  passOn(stream, line);
              } else {
                  try {
                      writeAll(STDERR_FILENO, std::string(line) + '\n', Deadline(forever), "standard error");
                  } catch (const std::exception&) {
                      // Standard error is gone; the line still counts below.
                  }
              }
              if (stream == ScriptStream::Error) {
                  const std::lock_guard guard(lastError->lock);
                  lastError->line = line.substr(0, line.find_last_not_of('\r') + 1);
              }
          };
    auto caller = std::make_unique<Caller>(capturing);
    slot.lastError = std::move(lastError);
    return caller;
}

void Pool::State::replaceWorker(Slot& slot, std::unique_ptr<Caller> next)
{
    std::unique_ptr<Caller> previous;
    {
        const std::lock_guard guard(lock);
        previous = std::exchange(slot.caller, std::move(next));
        slot.replies = 0;
    }
    // Destroying it kills and reaps it, outside the lock.
}

std::optional<Job> Pool::State::take(bool wait)
{
    std::unique_lock guard(lock);
    if (wait) {
        work.wait(guard, [this] { return !queue.empty() || stopping; });
    }
    if (queue.empty()) {
        return std::nullopt;
    }
    Job job = std::move(queue.front());
    queue.pop_front();
    ++counts.running;
    return job;
}

bool Pool::State::afterCall(Slot& slot, CallResult& result)
{
    if (result.ok()) {
        ++slot.replies;
        {
            const std::lock_guard guard(lock);
            slot.group->failures.startFailuresInARow = 0; // a worker that answers ends the run of failures
        }
        if (recycleDue(slot)) {
            slot.caller->finish(options.grace);
            replaceWorker(slot, nullptr);
            const std::lock_guard guard(lock);
            ++counts.recycled;
        }
        return false;
    }
    const bool startFailure = result.kind == CallResult::Kind::WorkerEnded && slot.replies == 0;
    {
        const std::lock_guard guard(lock);
        if (slot.killedByShutdown) {
            result = CallResult::cancelled();
        } else {
            ++counts.restarts;
        }
    }
    const bool failedToStart = startFailure && result.kind != CallResult::Kind::Cancelled;
    if (failedToStart) {
        std::string why = describe(*result.ending);
        if (slot.lastError) {
            const std::lock_guard guard(slot.lastError->lock);
            if (!slot.lastError->line.empty()) {
                why = slot.group->launcher + ": " + slot.lastError->line;
            }
        }
        noteStartFailure(*slot.group, std::move(why));
    }
    replaceWorker(slot, nullptr);
    return failedToStart;
}

bool Pool::State::retryElsewhere(const Slot& slot, Job& job)
{
    const std::lock_guard guard(lock);
    const std::size_t group = indexOf(*slot.group);
    if (std::find(job.failedOn.begin(), job.failedOn.end(), group) == job.failedOn.end()) {
        job.failedOn.push_back(group);
    }
    // Once the pool is stopping, the threads of the other hosts may have
    // ended already.
    if (stopping || !aGroupServes(job.failedOn)) {
        return false;
    }
    --counts.running;
    queue.push_front(std::move(job));
    work.notify_one();
    return true;
}

bool Pool::State::aGroupServes(const std::vector<std::size_t>& besides) const
{
    for (const Group& group : groups) {
        if (group.failures.startFailuresInARow == 0
            && std::find(besides.begin(), besides.end(), indexOf(group)) == besides.end()) {
            return true;
        }
    }
    return false;
}

bool Pool::State::recycleDue(const Slot& slot) const
{
    if (options.requestsPerWorker > 0 && slot.replies >= options.requestsPerWorker) {
        return true;
    }
    return options.memoryLimitKiB > 0 && residentKiB(slot.caller->pid()) > options.memoryLimitKiB;
}

void Pool::State::noteStartFailure(Group& group, std::string why)
{
    const std::lock_guard guard(lock);
    ++counts.startFailures;
    ++group.failures.startFailures;
    ++group.failures.startFailuresInARow;
    counts.lastStartFailure = why;
    group.failures.lastStartFailure = std::move(why);
}

void Pool::State::deliver(Job& job, CallResult result)
{
    {
        const std::lock_guard guard(lock);
        if (--counts.running == 0 && queue.empty()) {
            progress.notify_all();
        }
        switch (result.kind) {
        case CallResult::Kind::Replied:
            ++counts.replied;
            latencies.add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - job.submitted));
            break;
        case CallResult::Kind::WorkerEnded:
            ++counts.workerEnded;
            break;
        case CallResult::Kind::TimedOut:
            ++counts.timedOut;
            break;
        case CallResult::Kind::NotStarted:
            ++counts.notStarted;
            break;
        case CallResult::Kind::Cancelled:
            ++counts.cancelled;
            break;
        }
    }
    job.done(std::move(result));
}

} // namespace worker::parent
