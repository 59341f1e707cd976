#include "result_stream.h"

#include "errors.h"
#include "slices.h"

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
    // empty until its result comes. As they come: the results alone.
    std::deque<std::optional<CallResult>> results;
    std::size_t outstanding = 0;

    bool nextIsThere() const { return !results.empty() && results.front().has_value(); }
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
        std::function<void(CallResult)> done;
        {
            const std::lock_guard guard(state_->lock);
            ++state_->outstanding;
            if (state_->ordered) {
                state_->results.emplace_back();
                done = [state = state_, place = &state_->results.back()](CallResult result) {
                    {
                        const std::lock_guard guard(state->lock);
                        *place = std::move(result);
                    }
                    state->arrived.notify_one();
                };
            } else {
                done = [state = state_](CallResult result) {
                    {
                        const std::lock_guard guard(state->lock);
                        state->results.emplace_back(std::move(result));
                    }
                    state->arrived.notify_one();
                };
            }
        }
        hand_(request.cast<std::string>(), std::move(done));
    }
}

py::list ResultStream::take()
{
    State& state = *state_;
    std::vector<CallResult> batch;
    inSlices(parent::Deadline(parent::forever), [&](std::chrono::milliseconds wait) {
        std::unique_lock guard(state.lock);
        if (state.outstanding == 0) {
            return true;
        }
        if (!state.arrived.wait_for(guard, wait, [&state] { return state.nextIsThere(); })) {
            return false;
        }
        while (state.nextIsThere()) {
            batch.push_back(std::move(*state.results.front()));
            state.results.pop_front();
        }
        state.outstanding -= batch.size();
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
