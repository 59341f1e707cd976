#include "pool_measures.h"

#include "watchdog.h"

#include <worker/caller.h>
#include <worker/pool.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <sys/resource.h>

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

// One line of figures against the number of workers: `rate` measures
// operations per second with that many.
struct Series {
    std::string label;
    std::string counted; // what the number counts: "worker", "thread"
    std::function<double(std::size_t workers)> rate;
    std::string aim;
};

// Rows of rates for 1 to `maxWorkers` workers, each against the one-worker
// rate times the workers. Each round goes through every number of workers
// once, and through every series at each, so that a burst of noise falls on
// all of them.
std::vector<PoolRow> scaling(const std::vector<Series>& series, std::size_t maxWorkers, int rounds)
{
    // rates[series][workers - 1][round]
    std::vector<std::vector<std::vector<double>>> rates(series.size(), std::vector<std::vector<double>>(maxWorkers));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t workers = 1; workers <= maxWorkers; ++workers) {
            for (std::size_t line = 0; line < series.size(); ++line) {
                rearmWatchdog();
                rates[line][workers - 1].push_back(series[line].rate(workers));
            }
        }
    }
    std::vector<PoolRow> rows;
    for (std::size_t line = 0; line < series.size(); ++line) {
        for (std::size_t workers = 1; workers <= maxWorkers; ++workers) {
            PoolRow row{series[line].label + ", " + std::to_string(workers) + " " + series[line].counted
                    + (workers == 1 ? "" : "s") + " (k/s)",
                rates[line][workers - 1], {}, 1e-3, 1, workers > 1 ? series[line].aim : ""};
            if (workers > 1) {
                for (double one : rates[line].front()) {
                    row.baseline.push_back(one * static_cast<double>(workers));
                }
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// Requests per second of a pool of `workers` workers started as `options`
// says, once every worker is warm.
double poolRate(
    const parent::PoolOptions& options, std::size_t workers, const std::string& request, std::size_t perWorker)
{
    parent::Pool pool(options);
    batch(pool, request, 4 * workers);
    const std::size_t count = perWorker * workers;
    return static_cast<double>(count) / batch(pool, request, count);
}

void arithmetic(long iterations)
{
    volatile long x = 0;
    for (long i = 0; i < iterations; ++i) {
        x = (x + i) % 7;
    }
}

// Iterations of arithmetic() that take about `seconds` on this machine.
long iterationsFor(double seconds)
{
    constexpr long probe = 20000000;
    const auto start = Clock::now();
    arithmetic(probe);
    return static_cast<long>(static_cast<double>(probe) * seconds / secondsSince(start));
}

// Units of work per second done by `threads` threads of the driver, each
// doing `units` units of `unitIterations` iterations: what the machine
// itself gives, with nothing of the worker or the pool.
double threadsRate(std::size_t threads, long unitIterations, std::size_t units)
{
    const auto start = Clock::now();
    std::vector<std::thread> running;
    for (std::size_t i = 0; i < threads; ++i) {
        running.emplace_back(arithmetic, unitIterations * static_cast<long>(units));
    }
    for (std::thread& thread : running) {
        thread.join();
    }
    return static_cast<double>(threads * units) / secondsSince(start);
}

} // namespace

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

double roundTrips(parent::WorkerProcess& worker, const std::string& request, std::size_t count)
{
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        worker.send(request);
        if (worker.receive() != request) {
            throw std::runtime_error("the bare echo went wrong");
        }
    }
    return secondsSince(start);
}

std::vector<PoolRow> echoScaling(std::size_t maxWorkers, int rounds)
{
    const Series echo{"throughput, echo of 64 B", "worker",
        [](std::size_t workers) { return poolRate(poolOf(workers, echoScript), workers, smallRequest, 5000); }, ""};
    return scaling({echo}, maxWorkers, rounds);
}

std::vector<PoolRow> cpuScaling(std::size_t maxWorkers, int rounds)
{
    constexpr std::size_t perWorker = 1500;
    const std::string request = spinRequest();
    const long unitIterations = iterationsFor(200e-6);
    const Series pool{"throughput, ~200 µs of Lua work", "worker",
        [&request](std::size_t workers) { return poolRate(poolOf(workers, poolScript), workers, request, perWorker); },
        "≥ 0.85"};
    const Series machine{"the machine alone, ~200 µs units of C++ arithmetic", "thread",
        [unitIterations](std::size_t threads) { return threadsRate(threads, unitIterations, perWorker); }, ""};
    return scaling({pool, machine}, maxWorkers, rounds);
}

// Per request through `pool`, with `inFlight` submitted ahead of the
// results waited for.
double keepingInFlight(parent::Pool& pool, const std::string& request, std::size_t count, std::size_t inFlight)
{
    std::deque<std::future<CallResult>> results;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        if (results.size() == inFlight) {
            checked(results.front().get());
            results.pop_front();
        }
        results.push_back(pool.submit(request));
    }
    for (auto& result : results) {
        checked(result.get());
    }
    return secondsSince(start) / static_cast<double>(count);
}

// Context switches so far of this process (every thread: the pools'
// included) and of the worker `pid`: each is a side that slept and woke.
double switchesOf(pid_t pid)
{
    rusage own{};
    ::getrusage(RUSAGE_SELF, &own);
    double switches = static_cast<double>(own.ru_nvcsw + own.ru_nivcsw);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
            switches += std::stod(line.substr(line.find(':') + 1));
        }
    }
    return switches;
}

std::vector<PoolRow> costPerRequest(int rounds)
{
    constexpr std::size_t count = 5000;
    parent::WorkerProcess bare(workerOn(echoScript));
    parent::Pool pool(poolOf(1, echoScript));
    parent::PoolOptions oneAtATime = poolOf(1, echoScript);
    oneAtATime.pipeline = 1;
    parent::Pool unpipelined(oneAtATime);
    parent::Caller caller(workerOn(echoScript));
    batch(pool, smallRequest, 100);
    batch(unpipelined, smallRequest, 100);
    const pid_t poolWorker = pool.submit(smallRequest).get().workerPid;
    const pid_t unpipelinedWorker = unpipelined.submit(smallRequest).get().workerPid;

    // Each way of driving a pool, timed and counted in context switches per
    // request, against a bare round trip measured in the same round.
    struct Way {
        std::string label;
        parent::Pool& pool;
        pid_t worker;
        std::size_t inFlight; // 0: the whole batch at once
        std::string timeAim;
        PoolRow time{};
        PoolRow switches{};
    };
    std::vector<Way> ways;
    ways.push_back({"pool of 1, queue kept full", pool, poolWorker, 0, "≤ 1.05"});
    ways.push_back({"pool of 1 with pipeline 1, queue kept full", unpipelined, unpipelinedWorker, 0, ""});
    ways.push_back({"pool of 1, 64 in flight", pool, poolWorker, 64, "≤ 1.2"});
    ways.push_back({"pool of 1 with pipeline 1, 64 in flight", unpipelined, unpipelinedWorker, 64, ""});
    ways.push_back({"pool of 1, one request at a time", pool, poolWorker, 1, "≤ 1.5"});
    for (Way& way : ways) {
        way.time = {"per request, " + way.label + ", 1 CPU (µs)", {}, {}, 1e6, 2, way.timeAim};
        way.switches = {"context switches per request, " + way.label + ", 1 CPU", {}, {}, 1, 2, ""};
    }
    PoolRow call{"per request, Caller::call, 1 CPU (µs)", {}, {}, 1e6, 2, ""};
    for (int round = 0; round < rounds; ++round) {
        rearmWatchdog();
        double before = switchesOf(bare.pid());
        const double bareSeconds = roundTrips(bare, smallRequest, count) / count;
        const double bareSwitches = (switchesOf(bare.pid()) - before) / count;
        for (Way& way : ways) {
            before = switchesOf(way.worker);
            way.time.values.push_back(way.inFlight == 0 ? batch(way.pool, smallRequest, count) / count
                                                        : keepingInFlight(way.pool, smallRequest, count, way.inFlight));
            way.switches.values.push_back((switchesOf(way.worker) - before) / count);
            way.time.baseline.push_back(bareSeconds);
            way.switches.baseline.push_back(bareSwitches);
        }
        const auto start = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            checked(caller.call(smallRequest));
        }
        call.values.push_back(secondsSince(start) / count);
        call.baseline.push_back(bareSeconds);
    }
    bare.closeInput();
    bare.wait();
    std::vector<PoolRow> rows;
    for (Way& way : ways) {
        rows.push_back(std::move(way.time));
    }
    rows.push_back(std::move(call));
    for (Way& way : ways) {
        rows.push_back(std::move(way.switches));
    }
    return rows;
}

std::vector<PoolRow> hostsScaling(const std::vector<std::string>& sshClient, std::size_t perHost, int rounds)
{
    constexpr std::size_t perWorker = 500;
    const std::string request = spinRequest();
    const auto overSsh = [&](std::size_t hosts) {
        parent::PoolOptions options = poolOf(perHost, poolScript);
        options.worker.remote = parent::RemoteWorker{WORKER_RUN_BINARY};
        options.hosts.assign(hosts, parent::PoolHost{perHost, sshClient});
        return options;
    };
    const std::string workers = std::to_string(perHost) + " worker" + (perHost == 1 ? "" : "s");
    // What the transport costs, and what a second host gives: shown with no
    // aim, since both depend on the launcher and the network.
    PoolRow oneHost{"throughput over ssh, ~200 µs of Lua work, 1 host of " + workers + " (k/s)", {}, {}, 1e-3, 1, ""};
    PoolRow twoHosts{"throughput over ssh, ~200 µs of Lua work, 2 hosts of " + workers + " (k/s)", {}, {}, 1e-3, 1, ""};
    for (int round = 0; round < rounds; ++round) {
        rearmWatchdog();
        const double local = poolRate(poolOf(perHost, poolScript), perHost, request, perWorker);
        rearmWatchdog();
        const double one = poolRate(overSsh(1), perHost, request, perWorker);
        rearmWatchdog();
        const double two = poolRate(overSsh(2), 2 * perHost, request, perWorker);
        oneHost.values.push_back(one);
        oneHost.baseline.push_back(local);
        twoHosts.values.push_back(two);
        twoHosts.baseline.push_back(one);
    }
    return {oneHost, twoHosts};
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
