#pragma once

#include <string>

namespace worker::parent {

// The id maps of a worker's user namespace: the parent's effective uid and
// gid stand for themselves inside, so that what the worker creates belongs
// to the parent's user, and setgroups is denied, as it must be for a map an
// unprivileged process writes. The child writes them itself, as the one
// process in the namespace.
class IdMaps {
public:
    // The maps for the calling process's ids.
    IdMaps();

    // In the child, just inside the namespace: async-signal-safe; 0 or an
    // errno.
    int write() const noexcept;

private:
    std::string uidMap_;
    std::string gidMap_;
};

} // namespace worker::parent
