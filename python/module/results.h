#pragma once

// What the library reports, as Python classes: ExitResult,
// ConfinementInForce, PoolFigures and HostFigures.

#include <pybind11/pybind11.h>

namespace worker::python {

void bindResults(pybind11::module_& module);

} // namespace worker::python
