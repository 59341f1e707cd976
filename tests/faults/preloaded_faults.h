#pragma once

#include <string>
#include <vector>

namespace worker::testing {

// A wrapper command (see WrappedWorker) that starts the worker with the fault
// shim preloaded: `plan` as its WORKER_FAULTS, and the call counts written to
// `countsPath` at exit when that is not empty.
std::vector<std::string> preloadingFaults(const std::string& plan, const std::string& countsPath = "");

} // namespace worker::testing
