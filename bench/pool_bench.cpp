// worker-pool-bench
//
// What a pool of workers gives and costs: throughput against the number of
// workers, its cost per request over a bare round trip, the time from a
// crash to a replacement answering, the memory of an idle worker, and the
// batch runner's --jobs beside one worker and beside GNU parallel. Prints
// one Markdown table to standard output, its progress and what this machine
// could not show to standard error.

#include "batch_runs.h"
#include "cpu_placement.h"
#include "pool_measures.h"
#include "ssh_server.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <future>
#include <iostream>
#include <sched.h>
#include <string>
#include <vector>

namespace {

using namespace worker::bench;

constexpr int scalingRounds = 5;
constexpr int costRounds = 21;
constexpr int crashRounds = 51;
constexpr std::size_t idleWorkers = 15;
constexpr int hostsRounds = 5;
constexpr int jsonRounds = 5;
// Each run of these takes seconds.
constexpr int cpuLinesRounds = 3;

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void progress(const std::string& step)
{
    std::cerr << "worker-pool-bench: " << step << std::endl;
}

std::size_t usableCpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return 1;
    }
    return static_cast<std::size_t>(CPU_COUNT(&allowed));
}

// Medians, and the median of each row over the median of its baseline.
void printTable(const std::vector<PoolRow>& rows)
{
    std::cout << "| measure | value | baseline | value ÷ baseline | aim |\n|---|---:|---:|---:|---|\n";
    for (const PoolRow& row : rows) {
        const double value = median(row.values);
        std::cout << "| " << row.measure << " | " << fixed(value * row.scale, row.decimals) << " | ";
        if (row.baseline.empty()) {
            std::cout << " |  | |\n";
            continue;
        }
        const double baseline = median(row.baseline);
        std::cout << fixed(baseline * row.scale, row.decimals) << " | " << fixed(value / baseline, 2) << " | "
                  << row.aim << " |\n";
    }
}

void run()
{
    const std::size_t cpus = usableCpus();
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    progress(std::to_string(cpus) + " CPUs usable; load average " + load);
    if (cpus < 3) {
        progress("not measured: scaling up to CPUs - 1 workers needs at least 3 CPUs to say anything; with "
            + std::to_string(cpus) + " the throughput rows stop at " + std::to_string(cpus) + " workers");
    }

    std::vector<PoolRow> rows;
    const auto add = [&rows](std::vector<PoolRow> more) {
        rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    progress("throughput, echo, 1 to " + std::to_string(cpus) + " workers");
    add(echoScaling(cpus, scalingRounds));
    progress("throughput, ~200 µs of Lua work, 1 to " + std::to_string(cpus) + " workers");
    add(cpuScaling(cpus, scalingRounds));
    // All on one CPU, so that a round trip is a direct switch from one side
    // to the other: across CPUs it waits on wake-ups, whose cost depends on
    // where the scheduler happened to put each process.
    const int cpu = placements().front().peerCpu;
    progress("cost per request over a bare round trip, all on CPU " + std::to_string(cpu));
    add(std::async(std::launch::async, [cpu] {
        pinTo(cpu);
        return costPerRequest(costRounds);
    }).get());
    // Two "hosts" are two launcher lines to one sshd of our own: each of
    // their workers spins a CPU, and ssh, sshd and worker-run take more.
    const std::size_t perHost = std::max<std::size_t>(1, std::min<std::size_t>(3, cpus / 5));
    progress("an sshd of our own on 127.0.0.1; pools over ssh, 1 and 2 hosts of " + std::to_string(perHost));
    {
        const worker::ssh::SshServer server;
        add(hostsScaling(server.client(), perHost, hostsRounds));
    }
    progress("crash to replacement");
    rows.push_back(crashToReplacement(crashRounds));
    progress("memory of idle workers, pool of " + std::to_string(idleWorkers));
    add(idleMemory(idleWorkers));
    const std::string noParallel = withoutParallel();
    if (!noParallel.empty()) {
        progress("not measured: worker-run --jobs against parallel --pipe, since " + noParallel);
    }
    progress("worker-run --jobs, 200 000 JSON lines");
    add(jsonLines(jsonRounds, noParallel.empty()));
    progress("worker-run --jobs, lines of ~200 µs of Lua work, 1, CPUs / 2 and CPUs - 1 jobs");
    add(cpuLines(cpus, cpuLinesRounds, noParallel.empty()));
    printTable(rows);
}

} // namespace

// The parent library keeps SIGPIPE from the process: a worker that dies shows
// as a failed request.
int main()
{
    try {
        run();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "worker-pool-bench: " << error.what() << std::endl;
        return 1;
    }
}
