#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace worker::parent {

// What a worker's box holds besides its own root and /dev. Paths are
// absolute; each appears in the box at its own path, with the symbolic links
// that lead to it.
struct BoxContents {
    std::vector<std::string> system; // read-only; those missing are left out
    std::vector<std::string> read;   // read-only
    std::vector<std::string> write;  // read-write, nosuid, nodev
    std::string workingDirectory;    // where the worker starts
    bool ownProc = false;            // a /proc of the worker's own PID namespace
};

// A mount namespace's root of the worker's own: an empty tmpfs, read-only
// once built, with bind mounts of what it may see. Planned in the parent
// (every path resolved, every string made), built by the child.
class MountBox {
public:
    // Throws std::system_error naming a path of `read` or `write` that does
    // not exist or cannot be resolved, and std::invalid_argument for one that
    // is the root itself.
    static MountBox plan(const BoxContents& contents);

    // In the child, before it drops its capabilities: a mount namespace of
    // its own, the box built and made its root, and the working directory
    // entered in it. Async-signal-safe; 0 or an errno.
    int enter() const noexcept;
    // Whether the box mounts a /proc of the child's PID namespace.
    bool hasOwnProc() const noexcept { return ownProc_; }
    // After enter(): the root of the box's own /proc; -1 when it has none.
    int procRoot() const noexcept { return procRoot_; }

private:
    // One step of the build, in order: what the box's tmpfs gets made in
    // it, and what is mounted where.
    struct Entry {
        enum class Kind {
            Directory,
            Link,      // `source` is the link's text
            FileMount, // `source` is the host's file, bound on an empty file
            TreeMount, // `source` is the host's directory, bound on a directory
        };
        Kind kind;
        std::string path; // in the box, relative to its root
        std::string source;
        std::uint64_t attributes = 0; // MOUNT_ATTR_* of a mount
        bool topLevel = false;        // a mount whose mount point the box's tmpfs holds
    };

    int openTrees() const noexcept;
    int build(int root) const noexcept;

    std::vector<Entry> entries_;
    std::string workingDirectory_;
    bool ownProc_ = false;
    // The child's: one detached copy of a mount for each mount entry.
    mutable std::vector<int> trees_;
    mutable int procRoot_ = -1;
};

} // namespace worker::parent
