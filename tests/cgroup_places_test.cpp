// Where the cgroup layer makes a worker's cgroup, from the mount table and
// the process's own cgroups as the kernel writes them: cgroup v1 as on this
// project's machines, the unified hierarchy as on most others, and neither.

#include "confinement/cgroup_hierarchies.h"

#include <gtest/gtest.h>

#include <map>

namespace worker::parent {

// Lets failed expectations show the places.
inline void PrintTo(const CgroupPlace& place, std::ostream* out)
{
    *out << "v" << place.version << " " << place.parent << " (" << place.controllers.size() << " controllers)";
}

} // namespace worker::parent

namespace worker::testing {
namespace {

using parent::CgroupPlace;

const std::string v1Mounts = "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
                             "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                             "40 32 0:37 / /sys/fs/cgroup/pids rw,relatime shared:9 - cgroup cgroup rw,pids\n"
                             "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
const std::string v1Cgroups = "8:pids:/\n4:memory:/service/a1\n1:cpu:/\n0::/\n";
const std::string v2Mounts = "27 22 0:24 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string v2Cgroups = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/run.scope\n";

TEST(CgroupPlaces, AreFoundWhereTheMachineHasTheControllers)
{
    const std::map<std::string, std::string> files = {
        {"/sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service/app.slice/cgroup.controllers",
            "cpu memory pids\n"},
        {"/sys/fs/cgroup/unified/cgroup.controllers", "\n"},
        {"/srv/cg/cgroup.controllers", "memory\n"},
    };
    const auto read = [&files](const std::string& path) {
        const auto file = files.find(path);
        return file == files.end() ? std::string() : file->second;
    };
    const struct {
        const char* machine;
        std::string mounts;
        std::string cgroups;
        std::vector<CgroupPlace> places;
    } cases[] = {
        // Below the process's own cgroup in each v1 hierarchy.
        {"cgroup v1", v1Mounts, v1Cgroups,
            {{1, "/sys/fs/cgroup/memory/service/a1", {"memory"}}, {1, "/sys/fs/cgroup/pids", {"pids"}}}},
        // A container that mounts only its own part of the hierarchy.
        {"cgroup v1 mounted from a subtree",
            "36 32 0:33 /service /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
            "40 32 0:37 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n",
            v1Cgroups, {{1, "/sys/fs/cgroup/memory/a1", {"memory"}}, {1, "/sys/fs/cgroup/pids", {"pids"}}}},
        // Beside the process's own cgroup, which holds a process.
        {"cgroup v2", v2Mounts, v2Cgroups,
            {{2, "/sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service/app.slice", {"memory", "pids"}}}},
        {"cgroup v2 without pids below the parent", "27 22 0:24 / /srv/cg rw - cgroup2 cgroup2 rw\n", "0::/run.scope\n",
            {}},
        // What v1 lacks comes from v2, which here has no controllers.
        {"cgroup v1 without pids",
            "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
            "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
            "4:memory:/\n0::/\n", {}},
        {"no cgroups", "22 28 0:21 / /proc rw,relatime - proc proc rw\n", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parent::findCgroupPlaces(c.mounts, c.cgroups, read), c.places) << c.machine;
    }
}

} // namespace
} // namespace worker::testing
