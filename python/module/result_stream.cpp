#include "result_stream.h"

#include "errors.h"
#include "slices.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace worker::python {

using parent::CallResult;

// Shared with the callbacks, which may outlive the stream when its
// generator is dropped before every result came.
struct ResultStream::State {
    bool ordered;
    std::mutex lock;
    std::condition_variable arrived;
    // In order: a place for each request handed over and not yet taken,
    // empty until its result comes (`front` numbers the first). As they
    // come: the results alone.
    std::deque<std::optional<CallResult>> results;
    std::size_t front = 0;
    std::size_t handedOver = 0;
    // Results that can be taken: those at the front that have come.
    std::size_t ready = 0;
    // How many the taker waits for; no wake-up for fewer.
    std::size_t wanted = noTaker;
    static constexpr std::size_t noTaker = static_cast<std::size_t>(-1);

    void arrive(std::size_t number, CallResult result)
    {
        {
            const std::lock_guard guard(lock);
            if (ordered) {
                results[number - front] = std::move(result);
            } else {
                results.emplace_back(std::move(result));
            }
            while (ready < results.size() && results[ready]) {
                ++ready;
            }
            if (ready < wanted) {
                return;
            }
        }
        arrived.notify_one();
    }
};

ResultStream::ResultStream(Hand hand, bool ordered)
    : hand_(std::move(hand))
    , state_(std::make_shared<State>())
{
    state_->ordered = ordered;
}

void ResultStream::submit(const py::sequence& requests)
{
    for (const py::handle request : requests) {
        if (!PyBytes_Check(request.ptr())) {
            throw py::type_error("a request is bytes, not " + std::string(Py_TYPE(request.ptr())->tp_name));
        }
        std::size_t number = 0;
        {
            const std::lock_guard guard(state_->lock);
            number = state_->handedOver++;
            if (state_->ordered) {
                state_->results.emplace_back();
            }
        }
        hand_(request.cast<std::string>(),
            [state = state_, number](CallResult result) { state->arrive(number, std::move(result)); });
    }
}

py::list ResultStream::take()
{
    State& state = *state_;
    std::vector<CallResult> batch;
    inSlices(parent::Deadline(parent::forever), [&](std::chrono::milliseconds wait) {
        std::unique_lock guard(state.lock);
        const std::size_t outstanding = state.handedOver - state.front;
        if (outstanding == 0) {
            return true;
        }
        // Half of what is outstanding at once, so that a full window wakes
        // this thread once for many results rather than for each, while the
        // other half keeps the workers busy.
        state.wanted = std::max<std::size_t>(1, outstanding / 2);
        const bool enough = state.arrived.wait_for(guard, wait, [&state] { return state.ready >= state.wanted; });
        state.wanted = State::noTaker;
        if (!enough) {
            return false;
        }
        for (std::size_t i = 0; i < state.ready; ++i) {
            batch.push_back(std::move(*state.results.front()));
            state.results.pop_front();
        }
        state.front += state.ready;
        state.ready = 0;
        return true;
    });
    py::list taken;
    for (const CallResult& result : batch) {
        taken.append(result.ok() ? py::object(py::bytes(result.reply)) : failureOf(result));
    }
    return taken;
}

void bindResultStream(py::module_& module)
{
    py::class_<ResultStream>(module, "ResultStream", "The results of requests to a pool, for Pool.map.")
        .def("submit", &ResultStream::submit, py::arg("requests"))
        .def("take", &ResultStream::take);
}

} // namespace worker::python
