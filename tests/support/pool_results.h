#pragma once

// Results of a pool's requests, for the tests of pools of local and of
// remote workers.

#include <worker/pool.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>

namespace worker::testing {

// The pools' tests run twice: with the pool's own choice of pipeline (0),
// and with one request at a time, as the test program's --pipeline=1 sets.
inline std::size_t& pipelineUnderTest()
{
    static std::size_t pipeline = 0;
    return pipeline;
}

// Every wait is bounded: a result that does not come within 60 s fails the
// test instead of hanging it.
inline parent::CallResult resultOf(std::future<parent::CallResult>& future)
{
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "no result within 60 s";
        return parent::CallResult::notStarted("no result within 60 s");
    }
    return future.get();
}

// Until `workers` of the pool's workers can take a request (remote ones
// come up after their connection), so that requests submitted at once go to
// as many workers.
inline void awaitWorkersUp(const parent::Pool& pool, std::size_t workers)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.figures().workersUp < workers && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(pool.figures().workersUp, workers) << "the workers were not up within 30 s";
}

inline parent::CallResult ask(parent::Pool& pool, std::string request)
{
    auto future = pool.submit(std::move(request));
    return resultOf(future);
}

} // namespace worker::testing
