#include "confinement/id_maps.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/prctl.h>
#include <unistd.h>

namespace worker::parent {
namespace {

int writeWhole(const char* path, std::string_view text) noexcept
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int error = written == static_cast<ssize_t>(text.size()) ? 0 : written < 0 ? errno : EIO;
    ::close(fd);
    return error;
}

} // namespace

IdMaps::IdMaps()
    : uidMap_(std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n")
    , gidMap_(std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n")
{
}

int IdMaps::write() const noexcept
{
    // A parent that changed its ids is not dumpable, which makes its
    // child's /proc/self files root's; the worker's exec makes it dumpable
    // again anyway.
    if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
        return errno;
    }
    if (const int error = writeWhole("/proc/self/setgroups", "deny")) {
        return error;
    }
    if (const int error = writeWhole("/proc/self/uid_map", uidMap_)) {
        return error;
    }
    return writeWhole("/proc/self/gid_map", gidMap_);
}

} // namespace worker::parent
