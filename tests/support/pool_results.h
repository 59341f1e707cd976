#pragma once

// Results of a pool's requests, for the tests of pools of local and of
// remote workers.

#include <worker/pool.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace worker::testing {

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

inline parent::CallResult ask(parent::Pool& pool, std::string request)
{
    auto future = pool.submit(std::move(request));
    return resultOf(future);
}

} // namespace worker::testing
