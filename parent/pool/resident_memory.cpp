/*
 * Scans the process's status under /proc for one field.
 */
#include "pool/resident_memory.h"

#include <fstream>
#include <limits>
#include <string>

namespace worker::parent {

std::size_t residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string field;
    while (status >> field) {
        if (field == "VmRSS:") {
            std::size_t kiB = 0;
            status >> kiB;
            return kiB;
        }
        // Skips the line's rest, lest a value pass for a field name.
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

} // namespace worker::parent
