#pragma once

// worker.Worker: one worker process and its two pipes, as subprocess.Popen
// is one process.

#include <pybind11/pybind11.h>

namespace worker::python {

void bindWorker(pybind11::module_& module);

} // namespace worker::python
