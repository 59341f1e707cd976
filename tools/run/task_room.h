#pragma once

#include <cstddef>
#include <string>

namespace worker::run {

// Room for more processes and threads on this machine: the kernel's
// pid_max and threads-max less the tasks that run now, and for a user other
// than root also RLIMIT_NPROC; `bound` says which figure holds it.
struct TaskRoom {
    std::size_t tasks = 0;
    std::string bound;
};

// Throws std::system_error when /proc cannot be read.
TaskRoom taskRoom();

} // namespace worker::run
