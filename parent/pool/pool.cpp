#include "pool/host_groups.h"
#include "pool/request_queue.h"
#include "pool/retiring_workers.h"
#include "pool/slot.h"
#include "posix/deadline.h"

#include <worker/pool.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace worker::parent {
namespace {

// What the parent reads on its standard input (worker-run's requests, say)
// is no worker's to read: a local worker that would inherit it gets
// /dev/null. A remote worker's standard input carries its messages.
PoolOptions withOwnStandardInput(PoolOptions options)
{
    StreamTarget& input = options.worker.controls.standardInput;
    if (input.kind == StreamTarget::Kind::Inherit && options.hosts.empty() && !options.worker.remote) {
        input = StreamTarget::null();
    }
    return options;
}

} // namespace

struct Pool::State {
    explicit State(const PoolOptions& poolOptions)
        : options(withOwnStandardInput(poolOptions))
        , groups(options, queue)
    {
    }

    void wakeSlots()
    {
        for (const auto& slot : slots) {
            slot->wake();
        }
    }

    // A slot's thread has ended.
    void threadEnded()
    {
        const std::lock_guard guard(threadsLock);
        --serving;
        threadsEnded.notify_all();
    }

    const PoolOptions options;
    RequestQueue queue;
    HostGroups groups;
    RetiringWorkers retiring;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<std::thread> threads; // one for each slot
    std::mutex threadsLock;
    std::condition_variable threadsEnded;
    std::size_t serving = 0; // threads not yet ended
    std::mutex shuttingDown; // makes a second shutdown wait for the first
    bool shutDown = false;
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
        for (std::size_t group = 0; group < state.groups.size(); ++group) {
            for (std::size_t i = 0; i < state.groups[group].workers; ++i) {
                Slot& slot = *state.slots.emplace_back(
                    std::make_unique<Slot>(state.options, state.queue, state.groups, state.retiring, group));
                const bool first = state.threads.empty();
                {
                    const std::lock_guard guard(state.threadsLock);
                    ++state.serving;
                }
                state.threads.emplace_back([&state, &slot, report = first ? &firstStart : nullptr] {
                    slot.serve(report);
                    state.threadEnded();
                });
                if (first) {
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
    state_->queue.submit({std::move(request), std::move(done), RequestQueue::Clock::now(), {}});
}

void Pool::submit(std::vector<std::string> requests, std::function<void(std::size_t, CallResult)> done)
{
    const auto shared = std::make_shared<std::function<void(std::size_t, CallResult)>>(std::move(done));
    const auto now = RequestQueue::Clock::now();
    std::vector<Job> jobs;
    jobs.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        jobs.push_back({std::move(requests[i]), [shared, i](CallResult result) { (*shared)(i, std::move(result)); }, now,
            {}});
    }
    state_->queue.submit(std::move(jobs));
}

void Pool::shutdown(Queued queued, std::chrono::milliseconds grace)
{
    State& state = *state_;
    const std::lock_guard once(state.shuttingDown);
    if (state.shutDown) {
        return;
    }
    state.shutDown = true;
    state.queue.stopTaking();
    state.wakeSlots(); // out of their pauses
    if (queued == Queued::Finish) {
        // Every request gets its result, bounded by its deadline alone; the
        // grace period starts once they all have.
        state.queue.awaitDrained();
    } else {
        state.queue.cancelQueued();
    }
    const auto graceEnd = Deadline(grace).when();
    state.queue.stop(graceEnd);
    state.wakeSlots();
    {
        std::unique_lock guard(state.threadsLock);
        if (!state.threadsEnded.wait_until(guard, graceEnd, [&state] { return state.serving == 0; })) {
            for (const auto& slot : state.slots) {
                slot->killForShutdown();
            }
        }
    }
    for (std::thread& thread : state.threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    state.retiring.finish(graceEnd);
}

PoolFigures Pool::figures() const
{
    PoolFigures figures;
    state_->queue.addFigures(figures);
    state_->groups.addFigures(figures);
    return figures;
}

} // namespace worker::parent
