#pragma once

#include <worker/parent.h>

#include <string>
#include <vector>

namespace worker::parent {

// The remote host's worker-run on the launcher's standard streams; the
// worker's ends are made there, so their modes are worker-run's options.
// Throws std::invalid_argument for options a remote worker cannot take.
std::vector<std::string> remoteCommand(const WorkerOptions& options);

} // namespace worker::parent
