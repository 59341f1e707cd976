#pragma once

// worker._worker.Pool: the library's supervised pool, its results as
// concurrent.futures.Future. The Python class worker.Pool adds map, acall
// and the context manager on top.

#include <pybind11/pybind11.h>

namespace worker::python {

void bindPool(pybind11::module_& module);

} // namespace worker::python
