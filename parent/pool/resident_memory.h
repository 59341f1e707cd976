#pragma once

#include <cstddef>
#include <sys/types.h>

namespace worker::parent {

// The process's resident memory (VmRSS) in KiB; 0 once it cannot be read,
// as for a process that has ended.
std::size_t residentKiB(pid_t pid);

} // namespace worker::parent
