#!/usr/bin/env python3
"""What the Python module costs, side by side with its baselines in the
same rounds, printed as one Markdown table of medians:

- 64-byte round trips through worker.Worker (send and receive, and call)
  against two Python processes over multiprocessing.connection, and
  against the C++ library's own round trip (worker-cpp-per-request);
- a request through worker.Pool of one worker with its queue kept full,
  against a bare round trip through worker.Worker, and against the C++
  pool's request measured the same way;
- throughput of ~200 µs of work a request at 1, 2, 4 and 8 workers through
  worker.Pool (Lua arithmetic) and ProcessPoolExecutor (Python arithmetic),
  each against N times its own rate with one worker.

The per-request rows run pinned to one CPU (the workers inherit it), as the
C++ pool benchmark's do; the scaling rows on all of them.

    bench/python_bench.py [--build BUILD_DIR] [--rounds N]

BUILD_DIR is a build configured with -DWORKER_BENCHMARKS=ON (default
build-bench); run it with the interpreter the module was built for.
"""

import argparse
import concurrent.futures
import itertools
import multiprocessing
import multiprocessing.connection
import os
import pathlib
import statistics
import subprocess
import sys
import time

SOURCE = pathlib.Path(__file__).resolve().parent.parent
ECHO = str(SOURCE / "bench" / "scripts" / "echo.lua")
SPIN = str(SOURCE / "bench" / "scripts" / "pool.lua")
SMALL = b"r" * 64
COUNT = 5000
WORKER_COUNTS = (1, 2, 4, 8)
UNIT = 200e-6


def per_call(function, count):
    start = time.perf_counter()
    for _ in range(count):
        function()
    return (time.perf_counter() - start) / count


def python_echo(connection, parents_end):
    parents_end.close()
    while True:
        try:
            connection.send_bytes(connection.recv_bytes())
        except EOFError:
            return


class Peers:
    """Everything measured per request, alive across the rounds."""

    def __init__(self, worker, build):
        self.build = build
        self.worker = worker.Worker(ECHO)
        self.caller = worker.Worker(ECHO)
        self.pool = worker.Pool(ECHO, workers=1, deadline=10.0)
        self.ours, theirs = multiprocessing.Pipe()
        self.echo = multiprocessing.Process(target=python_echo, args=(theirs, self.ours))
        self.echo.start()
        theirs.close()
        for _ in range(100):
            self.worker_round_trip()
            self.python_round_trip()
        self.pool_batch(100)

    def worker_round_trip(self):
        self.worker.send(SMALL)
        if self.worker.receive() != SMALL:
            raise RuntimeError("worker.Worker's echo went wrong")

    def worker_call(self):
        if self.caller.call(SMALL) != SMALL:
            raise RuntimeError("worker.Worker.call's echo went wrong")

    def python_round_trip(self):
        self.ours.send_bytes(SMALL)
        if self.ours.recv_bytes() != SMALL:
            raise RuntimeError("multiprocessing.connection's echo went wrong")

    def pool_batch(self, count):
        start = time.perf_counter()
        futures = [self.pool.submit(SMALL) for _ in range(count)]
        # As the C++ measure does: waiting on each in turn would wake this
        # thread for every one; the last submitted is nearly the last to come.
        futures[-1].result()
        for future in futures:
            if future.result() != SMALL:
                raise RuntimeError("worker.Pool's echo went wrong")
        return (time.perf_counter() - start) / count

    def pool_map(self, count):
        start = time.perf_counter()
        for reply in self.pool.map(itertools.repeat(SMALL, count)):
            if reply != SMALL:
                raise RuntimeError("worker.Pool.map's echo went wrong")
        return (time.perf_counter() - start) / count

    def cpp(self):
        line = subprocess.run(
            [str(self.build / "bench" / "worker-cpp-per-request"), ECHO, str(COUNT)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split()
        return float(line[0]) * 1e-6, float(line[1]) * 1e-6

    def close(self):
        self.ours.close()
        self.echo.join()
        self.pool.shutdown()
        self.worker.kill()
        self.caller.kill()


def calibrate(run_once, make_request):
    """The request for about UNIT seconds of work: `run_once(request)` runs one."""
    probe = 200000
    run_once(make_request(probe))
    start = time.perf_counter()
    for _ in range(20):
        run_once(make_request(probe))
    return make_request(max(1, int(probe * UNIT / ((time.perf_counter() - start) / 20))))


def spin(rounds):
    x = 0
    for i in range(1, rounds + 1):
        x = (x + i) % 7
    return x


def worker_pool_rate(worker, workers, request, per_worker=400):
    with worker.Pool(SPIN, workers=workers, deadline=10.0) as pool:
        list(pool.map([request] * (4 * workers)))
        count = per_worker * workers
        start = time.perf_counter()
        for _ in pool.map([request] * count, ordered=False):
            pass
        return count / (time.perf_counter() - start)


def executor_rate(workers, rounds, per_worker=400):
    with concurrent.futures.ProcessPoolExecutor(workers) as executor:
        list(executor.map(spin, [rounds] * (4 * workers)))
        count = per_worker * workers
        start = time.perf_counter()
        for _ in executor.map(spin, [rounds] * count, chunksize=1):
            pass
        return count / (time.perf_counter() - start)


def row(table, measure, values, baseline, scale, aim=""):
    value = statistics.median(values) * scale
    if baseline is None:
        table.append(f"| {measure} | {value:.2f} | | | {aim} |")
        return
    base = statistics.median(baseline) * scale
    ratio = statistics.median(v / b for v, b in zip(values, baseline))
    table.append(f"| {measure} | {value:.2f} | {base:.2f} | {ratio:.2f} | {aim} |")


def main():
    arguments = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    arguments.add_argument("--build", default=str(SOURCE / "build-bench"))
    arguments.add_argument("--rounds", type=int, default=11)
    options = arguments.parse_args()
    build = pathlib.Path(options.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import worker

    every_cpu = os.sched_getaffinity(0)
    one_cpu = {max(every_cpu)}
    load = os.getloadavg()[0]
    print(f"python_bench: {len(every_cpu)} CPUs, load {load:.1f}, {options.rounds} rounds", file=sys.stderr)

    os.sched_setaffinity(0, one_cpu)
    peers = Peers(worker, build)
    measures = {name: [] for name in ("worker", "call", "python", "cpp", "pool", "map", "cpp pool")}
    for round_ in range(options.rounds):
        print(f"python_bench: per request, round {round_ + 1}", file=sys.stderr)
        measures["worker"].append(per_call(peers.worker_round_trip, COUNT))
        measures["python"].append(per_call(peers.python_round_trip, COUNT))
        measures["call"].append(per_call(peers.worker_call, COUNT))
        measures["pool"].append(peers.pool_batch(COUNT))
        measures["map"].append(peers.pool_map(COUNT))
        cpp, cpp_pool = peers.cpp()
        measures["cpp"].append(cpp)
        measures["cpp pool"].append(cpp_pool)
    peers.close()
    os.sched_setaffinity(0, every_cpu)

    with worker.Worker(SPIN) as spinner:
        lua_request = calibrate(spinner.call, lambda n: b"spin %d" % n)
    python_rounds = calibrate(spin, lambda n: n)
    scaling = {("pool", n): [] for n in WORKER_COUNTS} | {("executor", n): [] for n in WORKER_COUNTS}
    for round_ in range(max(3, options.rounds // 2)):
        print(f"python_bench: scaling, round {round_ + 1}", file=sys.stderr)
        for n in WORKER_COUNTS:
            scaling["pool", n].append(worker_pool_rate(worker, n, lua_request))
            scaling["executor", n].append(executor_rate(n, python_rounds))

    us = 1e6
    table = ["| measure | value | baseline | value ÷ baseline | aim |", "|---|---:|---:|---:|---|"]
    row(table, "64 B round trip, worker.Worker send + receive, 1 CPU (µs)", measures["worker"], measures["cpp"], us,
        "≤ 1.30")
    row(table, "64 B round trip, worker.Worker.call, 1 CPU (µs)", measures["call"], measures["cpp"], us)
    row(table, "64 B round trip, multiprocessing.connection, 1 CPU (µs)", measures["python"], measures["worker"], us)
    row(table, "64 B round trip, C++ WorkerProcess, 1 CPU (µs)", measures["cpp"], None, us)
    row(table, "per request, worker.Pool.map, pool of 1, queue kept full, 1 CPU (µs)", measures["map"], measures["worker"],
        us)
    row(table, "per request, worker.Pool.submit futures, pool of 1, queue kept full, 1 CPU (µs)", measures["pool"],
        measures["worker"], us)
    row(table, "per request, C++ Pool of 1, queue kept full, 1 CPU (µs)", measures["cpp pool"], measures["cpp"], us)
    row(table, "per request, worker.Pool.map against the C++ Pool, 1 CPU (µs)", measures["map"], measures["cpp pool"], us,
        "≤ 1.15")
    row(table, "per request, worker.Pool.submit against the C++ Pool, 1 CPU (µs)", measures["pool"], measures["cpp pool"],
        us)
    for kind, label in (("pool", "worker.Pool, ~200 µs of Lua work"), ("executor", "ProcessPoolExecutor, ~200 µs of Python work")):
        one = scaling[kind, 1]
        for n in WORKER_COUNTS:
            # Against N times the one-worker rate; the first row is that rate.
            baseline = None if n == 1 else [n * rate for rate in one]
            row(table, f"throughput, {label}, {n} worker{'s' if n > 1 else ''} (k/s)", scaling[kind, n], baseline, 1e-3)
    print("\n".join(table))


if __name__ == "__main__":
    main()
