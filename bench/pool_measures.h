#pragma once

#include "samples.h"

#include <worker/parent.h>
#include <worker/pool.h>

#include <cstddef>
#include <string>
#include <vector>

namespace worker::bench {

// What the pool benchmark measures, each beside a baseline taken in the
// same rounds, so that noise on a shared machine falls on both alike.
struct PoolRow {
    std::string measure; // with its unit
    std::vector<double> values;
    std::vector<double> baseline; // empty when there is none
    double scale;                 // from the base unit to the one shown
    int decimals;
    std::string aim; // what the ratio should be, or empty
};

// Seconds for `count` requests (at least one) submitted to `pool` at once,
// until the last result.
double batch(parent::Pool& pool, const std::string& request, std::size_t count);

// Seconds for `count` round trips of `request` on an echoing worker, each a
// send and a receive.
double roundTrips(parent::WorkerProcess& worker, const std::string& request, std::size_t count);

// A request for bench/scripts/pool.lua that keeps a worker busy for about
// 200 µs, found by timing one of a known size on one worker.
std::string spinRequest();

// Requests per second of pools of 1 to `maxWorkers` workers running the echo
// script (64-byte requests), against the one-worker rate times the workers.
std::vector<PoolRow> echoScaling(std::size_t maxWorkers, int rounds);

// The same for requests of about 200 µs of Lua work each, and beside them
// threads of the driver doing units of about 200 µs of C++ arithmetic: how
// far the machine itself scales while it is measured.
std::vector<PoolRow> cpuScaling(std::size_t maxWorkers, int rounds);

// Seconds per 64-byte request through a pool of one worker (its queue kept
// full, and one request at a time) and through a Caller, each against a bare
// round trip with send and receive on the same worker script, all on the
// one CPU the calling thread is pinned to (the pool's threads and the
// workers inherit it).
std::vector<PoolRow> costPerRequest(int rounds);

// Requests per second of ~200 µs of Lua work each through a pool over ssh
// (`sshClient` reaches this machine), with `perHost` workers on one launcher
// line against a local pool of as many, and on two launcher lines against
// one.
std::vector<PoolRow> hostsScaling(const std::vector<std::string>& sshClient, std::size_t perHost, int rounds);

// From a worker's crash being reported to its replacement's first reply.
PoolRow crashToReplacement(int rounds);

// Resident and private memory of each of `workers` idle workers in a pool.
std::vector<PoolRow> idleMemory(std::size_t workers);

} // namespace worker::bench
