#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace worker::parent {

// Where the cgroup layer makes a worker's cgroup for some of the
// controllers it needs (memory and pids).
struct CgroupPlace {
    int version;                          // 1 or 2
    std::string parent;                   // the directory the worker's cgroup is made in
    std::vector<std::string> controllers; // those of memory and pids it holds
    bool operator==(const CgroupPlace&) const = default;
};

// The places for memory and pids, from the calling process's mountinfo and
// cgroup files (/proc/self/mountinfo, /proc/self/cgroup), or nothing when a
// controller is nowhere to be had. A controller of a v1 hierarchy gets a
// cgroup below the process's own there; what no v1 hierarchy holds comes
// from the unified (v2) one, if its cgroup.controllers there (read through
// `readFile`) lists it. On v2 the worker's cgroup is made beside the
// process's own, in its parent cgroup: no cgroup that holds a process, as the
// parent's does, may give memory or pids to cgroups below it.
std::vector<CgroupPlace> findCgroupPlaces(std::string_view mountinfo, std::string_view cgroups,
    const std::function<std::string(const std::string& path)>& readFile);

} // namespace worker::parent
