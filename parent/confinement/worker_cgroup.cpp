#include "confinement/worker_cgroup.h"

#include "confinement/cgroup_hierarchies.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace worker::parent {
namespace {

std::string readText(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeText(const std::string& path, const std::string& text)
{
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file || ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::system_error(errno, std::generic_category(), "cannot confine the worker: cgroup: " + path);
    }
}

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

std::string uniqueName()
{
    static std::atomic<unsigned> count{0};
    return "worker-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
}

// Where this machine lets the worker's cgroups be made.
std::vector<CgroupPlace> places()
{
    return findCgroupPlaces(readText("/proc/self/mountinfo"), readText("/proc/self/cgroup"), readText);
}

// The empty cgroups in `directory` whose parent's pid is gone.
void removeAbandonedIn(const std::string& directory)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        int pid = 0;
        const auto [end, parsed]
            = std::from_chars(name.data() + std::min<std::size_t>(7, name.size()), name.data() + name.size(), pid);
        if (name.starts_with("worker-") && parsed == std::errc() && *end == '-' && pid > 0 && ::kill(pid, 0) != 0
            && errno == ESRCH) {
            ::rmdir(entry.path().c_str());
        }
    }
}

} // namespace

WorkerCgroup WorkerCgroup::make(std::optional<std::uint64_t> memory, std::optional<std::uint64_t> tasks)
{
    const std::vector<CgroupPlace> found = places();
    if (found.empty()) {
        throw std::system_error(ENOSYS, std::generic_category(), "cannot confine the worker: cgroup");
    }
    // What parents killed before this one started left; those killed
    // later are for the next parent, or for removeAbandoned().
    static std::once_flag abandonedRemoved;
    std::call_once(abandonedRemoved, [&found] {
        for (const CgroupPlace& place : found) {
            removeAbandonedIn(place.parent);
        }
    });
    WorkerCgroup cgroup;
    const std::string name = uniqueName();
    for (const CgroupPlace& place : found) {
        if (place.version == 2) {
            // The parent cgroup must hand both controllers down.
            writeText(place.parent + "/cgroup.subtree_control", "+memory +pids");
        }
        const std::string path = place.parent + "/" + name;
        if (::mkdir(path.c_str(), 0755) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot confine the worker: cgroup");
        }
        cgroup.directories_.push_back({path, UniqueFd()});
        for (const std::string& controller : place.controllers) {
            if (controller == "memory") {
                cgroup.version_ = place.version;
                if (memory) {
                    const bool v1 = place.version == 1;
                    writeText(path + (v1 ? "/memory.limit_in_bytes" : "/memory.max"), std::to_string(*memory));
                    // Swap must not stretch it.
                    const std::string swap = path + (v1 ? "/memory.memsw.limit_in_bytes" : "/memory.swap.max");
                    if (exists(swap)) {
                        writeText(swap, v1 ? std::to_string(*memory) : "0");
                    }
                }
            } else if (tasks) {
                writeText(path + "/pids.max", std::to_string(*tasks));
            }
        }
        cgroup.directories_.back().procs.reset(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
        if (!cgroup.directories_.back().procs) {
            throw std::system_error(errno, std::generic_category(), "cannot confine the worker: cgroup");
        }
    }
    return cgroup;
}

void WorkerCgroup::removeAbandoned()
{
    for (const CgroupPlace& place : places()) {
        removeAbandonedIn(place.parent);
    }
}

WorkerCgroup& WorkerCgroup::operator=(WorkerCgroup&& other) noexcept
{
    if (this != &other) {
        remove();
        directories_ = std::move(other.directories_);
        other.directories_.clear();
        version_ = other.version_;
    }
    return *this;
}

WorkerCgroup::~WorkerCgroup()
{
    remove();
}

int WorkerCgroup::join() const noexcept
{
    for (const Directory& directory : directories_) {
        // "0" is the writing process; the permission is that of the parent,
        // which opened the file.
        if (::write(directory.procs.get(), "0", 1) != 1) {
            return errno;
        }
    }
    return 0;
}

// Once the worker is reaped its cgroup is normally empty. What a worker
// without the namespaces layer may have left (a child it forked) is killed
// first, and the kernel is given a moment to let the dead go.
void WorkerCgroup::remove() noexcept
{
    for (Directory& directory : directories_) {
        directory.procs.reset();
        for (int attempt = 0; ::rmdir(directory.path.c_str()) != 0 && errno == EBUSY && attempt < 1000; ++attempt) {
            try {
                std::istringstream pids(readText(directory.path + "/cgroup.procs"));
                for (pid_t pid; pids >> pid;) {
                    ::kill(pid, SIGKILL);
                }
            } catch (...) {
                // Nothing more to do than try again.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    directories_.clear();
}

} // namespace worker::parent
