// worker-cpp-per-request SCRIPT COUNT
//
// The C++ library's own cost per 64-byte request on an echoing script, for
// benchmarks of other parents to set beside theirs in the same rounds:
// prints microseconds per bare round trip (send and receive on one
// WorkerProcess) and per request through a pool of one worker with its
// queue kept full, on one line. It runs where it is started; a caller that
// pins itself to one CPU pins this too.

#include "pool_measures.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    using namespace worker;
    if (argc != 3) {
        std::cerr << "usage: worker-cpp-per-request SCRIPT COUNT\n";
        return 2;
    }
    try {
        const std::size_t count = std::stoul(argv[2]);
        const std::string request(64, 'r');
        parent::WorkerOptions options;
        options.workerBinary = WORKER_BINARY;
        options.script = argv[1];
        parent::WorkerProcess bare(options);
        parent::PoolOptions poolOptions;
        poolOptions.worker = options;
        poolOptions.deadline = std::chrono::seconds(10);
        parent::Pool pool(poolOptions);
        // Both warmed up, as the measured parents are.
        bench::roundTrips(bare, request, 100);
        bench::batch(pool, request, 100);
        const double roundTrip = bench::roundTrips(bare, request, count) / count;
        const double perRequest = bench::batch(pool, request, count) / count;
        std::cout << roundTrip * 1e6 << ' ' << perRequest * 1e6 << '\n';
        bare.closeInput();
        bare.wait();
    } catch (const std::exception& error) {
        std::cerr << "worker-cpp-per-request: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
