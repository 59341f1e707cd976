#include "latency_window.h"
#include "resident_memory.h"

#include <worker/caller.h>
#include <worker/pool.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace worker::parent {
namespace {

using Clock = std::chrono::steady_clock;

struct Job {
    std::string request;
    std::function<void(CallResult)> done;
    Clock::time_point submitted;
};

// One worker's place in the pool and the thread that serves it. The thread
// alone replaces `caller`, under the pool's lock, so that shutdown can kill
// whichever worker is there.
struct Slot {
    std::unique_ptr<Caller> caller;
    std::size_t replies = 0; // by the current worker
    bool killedByShutdown = false;
    std::thread thread;
};

} // namespace

struct Pool::State {
    explicit State(const PoolOptions& poolOptions)
        : options(poolOptions)
    {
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
    void replaceWorker(Slot& slot, std::unique_ptr<Caller> next);
    // The oldest queued job; with `wait`, once there is one or the pool is
    // stopping.
    std::optional<Job> take(bool wait);
    // Updates the worker's standing after a call, replacing it when needed;
    // may turn the result into Cancelled.
    void afterCall(Slot& slot, CallResult& result);
    void noteStartFailure(std::string why);
    bool recycleDue(const Slot& slot) const;
    // Counts a taken job's result and hands it over.
    void deliver(Job& job, CallResult result);

    const PoolOptions options;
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
        for (std::size_t i = 0; i < std::max<std::size_t>(options.workers, 1); ++i) {
            auto slot = std::make_unique<Slot>();
            Slot& placed = *slot;
            {
                const std::lock_guard lock(state.lock);
                state.slots.push_back(std::move(slot));
                ++state.serving;
            }
            std::promise<void>* const report = i == 0 ? &firstStart : nullptr;
            placed.thread = std::thread([&state, &placed, report] { state.serve(placed, report); });
            if (i == 0) {
                firstStarted.get();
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
            state.queue.push_back({std::move(request), std::move(done), Clock::now()});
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
            replaceWorker(slot, std::make_unique<Caller>(options.worker));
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
        afterCall(slot, result);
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
        if (counts.startFailuresInARow > 0) {
            const auto doublings = std::min<std::size_t>(counts.startFailuresInARow - 1, 30);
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
        // each failed start fails one.
        if (std::optional<Job> job = take(false)) {
            deliver(*job, CallResult::notStarted(*error));
        }
    }
    return true;
}

std::optional<std::string> Pool::State::tryStart(Slot& slot)
{
    try {
        replaceWorker(slot, std::make_unique<Caller>(options.worker));
        return std::nullopt;
    } catch (const std::system_error& error) {
        noteStartFailure(error.what());
        return error.what();
    }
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

void Pool::State::afterCall(Slot& slot, CallResult& result)
{
    if (result.ok()) {
        ++slot.replies;
        if (recycleDue(slot)) {
            slot.caller->finish(options.grace);
            replaceWorker(slot, nullptr);
            const std::lock_guard guard(lock);
            ++counts.recycled;
        }
        return;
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
    if (startFailure && result.kind != CallResult::Kind::Cancelled) {
        noteStartFailure(describe(*result.ending));
    }
    replaceWorker(slot, nullptr);
}

bool Pool::State::recycleDue(const Slot& slot) const
{
    if (options.requestsPerWorker > 0 && slot.replies >= options.requestsPerWorker) {
        return true;
    }
    return options.memoryLimitKiB > 0 && residentKiB(slot.caller->pid()) > options.memoryLimitKiB;
}

void Pool::State::noteStartFailure(std::string why)
{
    const std::lock_guard guard(lock);
    ++counts.startFailures;
    ++counts.startFailuresInARow;
    counts.lastStartFailure = std::move(why);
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
            counts.startFailuresInARow = 0; // a worker that answers ends the run of failures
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
