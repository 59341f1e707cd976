#pragma once

#include "pool_measures.h"

#include <cstddef>
#include <string>
#include <vector>

namespace worker::bench {

// Why GNU parallel cannot be run here, or nothing when it can.
std::string withoutParallel();

// Seconds for worker-run --jobs=8 over 200 000 JSON lines of about 70 bytes
// (bench/scripts/json.lua, with lua-cjson), against one worker answering
// one at a time (--jobs=1 --pipeline=1) and, `withParallel`, against GNU
// parallel running the same work as luajit filters; beside them one
// streaming worker without --jobs.
std::vector<PoolRow> jsonLines(int rounds, bool withParallel);

// Seconds for worker-run --jobs=N over lines of about 200 µs of Lua work
// each, 10 000 for each job, for N in 1, CPUs / 2 and CPUs - 1: against N
// luajit filters fed a share of the lines each and, `withParallel`,
// against GNU parallel running N such filters on 8 KiB blocks.
std::vector<PoolRow> cpuLines(std::size_t cpus, int rounds, bool withParallel);

} // namespace worker::bench
