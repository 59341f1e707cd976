#pragma once

#include "posix/unique_fd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace worker::parent {

// A worker's cgroup of its own, made by the parent before the child exists,
// in every hierarchy that holds the memory or the pids controller, with the
// worker's limits set; the child moves itself in. Removing it ends whatever
// is still in it.
class WorkerCgroup {
public:
    // Throws std::system_error with the errno of what failed: ENOSYS when
    // the machine offers no memory or no pids controller, EACCES when the
    // parent may not make cgroups there.
    static WorkerCgroup make(std::optional<std::uint64_t> memory, std::optional<std::uint64_t> tasks);

    // Removes the empty cgroups that parents killed before they could
    // remove them have left, those named for a pid that is gone. The first
    // make() of a process does it too.
    static void removeAbandoned();

    WorkerCgroup(WorkerCgroup&&) noexcept = default;
    WorkerCgroup& operator=(WorkerCgroup&& other) noexcept;
    ~WorkerCgroup();

    // The cgroup version that holds memory: 1 or 2.
    int version() const noexcept { return version_; }

    // In the child: moves it in, in every hierarchy, before anything else
    // can count. Async-signal-safe; 0 or an errno.
    int join() const noexcept;

private:
    struct Directory {
        std::string path;
        UniqueFd procs; // cgroup.procs, open for writing
    };

    WorkerCgroup() = default;
    void remove() noexcept;

    std::vector<Directory> directories_;
    int version_ = 0;
};

} // namespace worker::parent
