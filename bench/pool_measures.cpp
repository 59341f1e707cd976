#include "pool_measures.h"

#include "watchdog.h"

#include <worker/caller.h>
#include <worker/pool.h>

#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>

namespace worker::bench {
namespace {

using Clock = std::chrono::steady_clock;
using parent::CallResult;

const std::string echoScript = BENCH_SCRIPTS "/echo.lua";
const std::string poolScript = BENCH_SCRIPTS "/pool.lua";
const std::string smallRequest(64, 'r');

parent::WorkerOptions workerOn(const std::string& script)
{
    parent::WorkerOptions options;
    options.workerBinary = WORKER_BINARY;
    options.script = script;
    return options;
}

parent::PoolOptions poolOf(std::size_t workers, const std::string& script)
{
    parent::PoolOptions options;
    options.worker = workerOn(script);
    options.workers = workers;
    // A request that never comes back fails the run instead of hanging it.
    options.deadline = std::chrono::seconds(10);
    return options;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string checked(CallResult result)
{
    if (!result.ok()) {
        throw std::runtime_error("a request failed: " + describe(result));
    }
    return std::move(result.reply);
}

// Seconds for `count` requests (at least one) submitted at once, until the
// last result.
double batch(parent::Pool& pool, const std::string& request, std::size_t count)
{
    std::vector<std::future<CallResult>> results;
    results.reserve(count);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        results.push_back(pool.submit(request));
    }
    // Waiting on each result in turn would wake this thread for every one;
    // the last to be submitted is nearly the last to come.
    results.back().wait();
    for (auto& result : results) {
        checked(result.get());
    }
    return secondsSince(start);
}

// Rows of requests per second for 1 to `maxWorkers` workers, each round
// going through every size of pool once.
std::vector<PoolRow> scaling(const std::string& label, const std::string& script, const std::string& request,
    std::size_t perWorker, std::size_t maxWorkers, int rounds, const std::string& aim)
{
    std::vector<std::vector<double>> rates(maxWorkers);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t workers = 1; workers <= maxWorkers; ++workers) {
            rearmWatchdog();
            parent::Pool pool(poolOf(workers, script));
            batch(pool, request, 4 * workers); // every worker started and warm
            const std::size_t count = perWorker * workers;
            rates[workers - 1].push_back(static_cast<double>(count) / batch(pool, request, count));
        }
    }
    std::vector<PoolRow> rows;
    for (std::size_t workers = 1; workers <= maxWorkers; ++workers) {
        PoolRow row{label + ", " + std::to_string(workers) + (workers == 1 ? " worker" : " workers") + " (k/s)",
            rates[workers - 1], {}, 1e-3, 1, workers > 1 ? aim : ""};
        if (workers > 1) {
            for (double oneWorker : rates.front()) {
                row.baseline.push_back(oneWorker * static_cast<double>(workers));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// A request that keeps a worker busy for about 200 µs, found by timing
// one of a known size on one worker.
std::string spinRequest()
{
    rearmWatchdog();
    constexpr long probeRounds = 200000;
    constexpr int calls = 50;
    parent::Caller caller(workerOn(poolScript));
    const std::string probe = "spin " + std::to_string(probeRounds);
    checked(caller.call(probe)); // compiled by the JIT before it is timed
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        checked(caller.call(probe));
    }
    const double perCall = secondsSince(start) / calls;
    caller.finish(std::chrono::seconds(5));
    return "spin " + std::to_string(static_cast<long>(static_cast<double>(probeRounds) * 200e-6 / perCall));
}

} // namespace

std::vector<PoolRow> echoScaling(std::size_t maxWorkers, int rounds)
{
    return scaling("throughput, echo of 64 B", echoScript, smallRequest, 5000, maxWorkers, rounds, "");
}

std::vector<PoolRow> cpuScaling(std::size_t maxWorkers, int rounds)
{
    return scaling("throughput, ~200 µs of Lua work", poolScript, spinRequest(), 1500, maxWorkers, rounds, "≥ 0.85");
}

std::vector<PoolRow> costPerRequest(int rounds)
{
    constexpr std::size_t count = 5000;
    parent::WorkerProcess bare(workerOn(echoScript));
    parent::Pool pool(poolOf(1, echoScript));
    parent::Caller caller(workerOn(echoScript));
    batch(pool, smallRequest, 100);
    PoolRow full{"per request, pool of 1, queue kept full, 1 CPU (µs)", {}, {}, 1e6, 2, "≤ 1.10"};
    PoolRow oneByOne{"per request, pool of 1, one request at a time, 1 CPU (µs)", {}, {}, 1e6, 2, ""};
    PoolRow call{"per request, Caller::call, 1 CPU (µs)", {}, {}, 1e6, 2, ""};
    for (int round = 0; round < rounds; ++round) {
        rearmWatchdog();
        auto start = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            bare.send(smallRequest);
            if (bare.receive() != smallRequest) {
                throw std::runtime_error("the bare echo went wrong");
            }
        }
        const double bareSeconds = secondsSince(start) / count;

        full.values.push_back(batch(pool, smallRequest, count) / count);
        start = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            checked(pool.submit(smallRequest).get());
        }
        oneByOne.values.push_back(secondsSince(start) / count);
        start = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            checked(caller.call(smallRequest));
        }
        call.values.push_back(secondsSince(start) / count);
        for (PoolRow* row : {&full, &oneByOne, &call}) {
            row->baseline.push_back(bareSeconds);
        }
    }
    bare.closeInput();
    bare.wait();
    return {full, oneByOne, call};
}

PoolRow crashToReplacement(int rounds)
{
    parent::Pool pool(poolOf(1, poolScript));
    PoolRow row{"crash to the replacement's first reply (ms)", {}, {}, 1e3, 2, ""};
    for (int round = 0; round < rounds; ++round) {
        rearmWatchdog();
        // Answered first, so that the crash is no start-up failure, which
        // would wait out the restart delay.
        checked(pool.submit("ping").get());
        Clock::time_point crashed;
        std::promise<Clock::time_point> answered;
        pool.submit("crash", [&crashed](const CallResult&) { crashed = Clock::now(); });
        pool.submit("ping",
            [&answered](CallResult result) { answered.set_value(result.ok() ? Clock::now() : Clock::time_point()); });
        const Clock::time_point replied = answered.get_future().get();
        if (replied == Clock::time_point()) {
            throw std::runtime_error("the replacement did not answer");
        }
        row.values.push_back(std::chrono::duration<double>(replied - crashed).count());
    }
    return row;
}

std::vector<PoolRow> idleMemory(std::size_t workers)
{
    rearmWatchdog();
    parent::Pool pool(poolOf(workers, poolScript));
    std::vector<std::future<CallResult>> answers;
    for (std::size_t i = 0; i < workers; ++i) {
        answers.push_back(pool.submit("memory"));
    }
    const std::string label = "memory per idle worker, pool of " + std::to_string(workers);
    PoolRow resident{label + ", VmRSS (KiB)", {}, {}, 1, 0, ""};
    PoolRow own{label + ", RssAnon (KiB)", {}, {}, 1, 0, ""};
    std::set<long> pids;
    for (auto& answer : answers) {
        std::istringstream fields(checked(answer.get()));
        long pid = 0;
        double residentKiB = 0;
        double anonymousKiB = 0;
        fields >> pid >> residentKiB >> anonymousKiB;
        pids.insert(pid);
        resident.values.push_back(residentKiB);
        own.values.push_back(anonymousKiB);
    }
    if (pids.size() != workers) {
        throw std::runtime_error("only " + std::to_string(pids.size()) + " of the pool's workers reported memory");
    }
    return {resident, own};
}

} // namespace worker::bench
