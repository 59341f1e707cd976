#pragma once

// The results of many requests to a pool, for Pool.map: handed over in
// chunks and taken in batches, in the order they were handed over or as
// they come, with no Python future for each. The pool's threads only store
// a result; the taking thread turns a whole batch into Python objects at
// once.

#include <worker/call_result.h>

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>

namespace worker::python {

namespace py = pybind11;

// Hands one request to the pool, whose result goes to the callback.
using Hand = std::function<void(std::string request, std::function<void(parent::CallResult)> done)>;

class ResultStream {
public:
    ResultStream(Hand hand, bool ordered);

    // Hands the requests (bytes each) over, with the GIL.
    void submit(const py::sequence& requests);
    // Waits (in slices, without the GIL) until half of the results
    // outstanding can be taken (at least one), then returns every one that
    // can, in order: each the reply as bytes or the exception of its kind.
    // An empty list when nothing is outstanding.
    py::list take();

private:
    struct State;
    Hand hand_;
    std::shared_ptr<State> state_;
};

void bindResultStream(py::module_& module);

} // namespace worker::python
