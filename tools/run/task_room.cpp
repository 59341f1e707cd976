#include "task_room.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace worker::run {
namespace {

// The first number in a file of /proc, or the first after the character
// `after`.
std::size_t readNumber(const char* path, char after = '\0')
{
    std::ifstream file(path);
    if (after != '\0') {
        file.ignore(1 << 12, after);
    }
    std::size_t number = 0;
    if (!(file >> number)) {
        throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), std::string("cannot read ") + path);
    }
    return number;
}

} // namespace

TaskRoom taskRoom()
{
    // The fourth field of loadavg is running/total: every task of the
    // machine, threads included.
    const std::size_t running = readNumber("/proc/loadavg", '/');
    const std::size_t pidMax = readNumber("/proc/sys/kernel/pid_max");
    const std::size_t threadsMax = readNumber("/proc/sys/kernel/threads-max");
    const auto left = [running](std::size_t limit) { return limit > running ? limit - running : 0; };
    const std::string tasks = ", " + std::to_string(running) + " tasks running)";
    TaskRoom room{left(pidMax), "(kernel.pid_max " + std::to_string(pidMax) + tasks};
    if (left(threadsMax) < room.tasks) {
        room = {left(threadsMax), "(kernel.threads-max " + std::to_string(threadsMax) + tasks};
    }
    rlimit processes{};
    // RLIMIT_NPROC counts the user's processes, which worker-run cannot
    // count; its limit alone bounds what it may add.
    if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY
        && processes.rlim_cur < room.tasks) {
        room = {static_cast<std::size_t>(processes.rlim_cur),
            "(the process limit, ulimit -u, " + std::to_string(processes.rlim_cur) + ")"};
    }
    return room;
}

} // namespace worker::run
