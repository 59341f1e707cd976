/*
 * Picks up to two CPUs from the calling thread's affinity mask and pins threads through the same
 * Linux calls.
 */
#include "cpu_placement.h"

#include <cerrno>
#include <sched.h>
#include <system_error>

namespace worker::bench {

std::vector<Placement> placements()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        throw std::system_error(errno, std::generic_category(), "sched_getaffinity");
    }
    std::vector<int> cpus;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cpus.size() < 2; --cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpus.push_back(cpu);
        }
    }
    // Highest CPU first: with 0 to 3 allowed, the placements are driver 3 with peer 3, then driver
    // 2 with peer 3.
    std::vector<Placement> result{{cpus[0], cpus[0]}};
    if (cpus.size() == 2) {
        result.push_back({cpus[1], cpus[0]});
    }
    return result;
}

void pinTo(int cpu)
{
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    if (::sched_setaffinity(0, sizeof only, &only) != 0) {
        throw std::system_error(errno, std::generic_category(), "sched_setaffinity");
    }
}

} // namespace worker::bench
