#include "confinement/mount_box.h"

#include "confinement/path_walk.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/mount.h>
#include <map>
#include <stdexcept>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
namespace {

constexpr std::uint64_t readOnly = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
constexpr std::uint64_t writable = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
// The devices may be read and written, but not changed: their inodes are the
// host's.
constexpr std::uint64_t device = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC;
const char* const devices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

// `path` is `directory` or beneath it.
bool within(const std::string& path, const std::string& directory)
{
    return directory == "/" || path == directory
        || (path.starts_with(directory) && path.size() > directory.size() && path[directory.size()] == '/');
}

// A path in the box, relative to the root of its tmpfs.
std::string inBox(const std::string& path)
{
    return path == "/" ? "." : path.substr(1);
}

struct Bind {
    std::string real;
    bool directory;
    std::uint64_t attributes;
};

int makeMount(const char* type, const char* mode, std::uint64_t attributes) noexcept
{
    const int context = static_cast<int>(::syscall(SYS_fsopen, type, FSOPEN_CLOEXEC));
    if (context < 0) {
        return -1;
    }
    int mount = -1;
    if ((mode == nullptr || ::syscall(SYS_fsconfig, context, FSCONFIG_SET_STRING, "mode", mode, 0) == 0)
        && ::syscall(SYS_fsconfig, context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
        mount = static_cast<int>(::syscall(SYS_fsmount, context, FSMOUNT_CLOEXEC, attributes));
    }
    const int error = errno;
    ::close(context);
    errno = error;
    return mount;
}

int moveInto(int mount, int root, const char* path) noexcept
{
    return ::syscall(SYS_move_mount, mount, "", root, path, MOVE_MOUNT_F_EMPTY_PATH) == 0 ? 0 : errno;
}

} // namespace

MountBox MountBox::plan(const BoxContents& contents)
{
    std::vector<Bind> binds;
    std::vector<SymbolicLink> links;
    const auto resolve = [&links](const std::string& path) {
        try {
            ResolvedPath resolved = resolvePath(path);
            links.insert(links.end(), resolved.links.begin(), resolved.links.end());
            return resolved.real;
        } catch (const std::system_error& error) {
            throw std::system_error(error.code(), "cannot give the worker access to " + path);
        }
    };
    const auto add = [&](const std::string& path, std::uint64_t attributes, bool required) {
        const std::string real = resolve(path);
        // The box's own root would be under it.
        if (real == "/") {
            throw std::invalid_argument("the box cannot hold the whole file system: allow what is below /");
        }
        struct stat status {};
        if (real.empty() || ::stat(real.c_str(), &status) != 0) {
            if (required) {
                throw std::system_error(ENOENT, std::generic_category(), "cannot give the worker access to " + path);
            }
            return;
        }
        binds.push_back({real, S_ISDIR(status.st_mode), attributes});
    };
    for (const std::string& path : contents.system) {
        add(path, readOnly, false);
    }
    for (const char* path : devices) {
        add(path, device, false);
    }
    for (const std::string& path : contents.read) {
        add(path, readOnly, true);
    }
    for (const std::string& path : contents.write) {
        add(path, writable, true);
    }
    const std::string workingDirectory = resolve(contents.workingDirectory);

    // Each path once, writable if it is asked for so anywhere; a mount within
    // another comes after it, and only where it changes what may be done.
    std::stable_sort(binds.begin(), binds.end(), [](const Bind& a, const Bind& b) { return a.real < b.real; });
    std::vector<Bind> kept;
    for (const Bind& bind : binds) {
        if (!kept.empty() && kept.back().real == bind.real) {
            if (bind.attributes == writable) {
                kept.back().attributes = writable;
            }
            continue;
        }
        kept.push_back(bind);
    }
    const auto enclosing = [&kept](const std::string& path, const Bind* self) -> const Bind* {
        const Bind* nearest = nullptr;
        for (const Bind& bind : kept) {
            if (&bind != self && bind.directory && within(path, bind.real)
                && (nearest == nullptr || bind.real.size() > nearest->real.size())) {
                nearest = &bind;
            }
        }
        return nearest;
    };
    MountBox box;
    std::vector<Entry> mounts;
    for (const Bind& bind : kept) {
        const Bind* outer = enclosing(bind.real, &bind);
        if (outer != nullptr && outer->attributes == bind.attributes) {
            continue;
        }
        mounts.push_back({bind.directory ? Entry::Kind::TreeMount : Entry::Kind::FileMount, inBox(bind.real), bind.real,
            bind.attributes, outer == nullptr});
    }

    // What the box's own tmpfs holds: the directories and links on the way
    // to each mount, to the working directory and to /proc, but for those
    // that a mount brings with it.
    const auto covered = [&](const std::string& path) {
        return std::any_of(kept.begin(), kept.end(),
            [&path](const Bind& bind) { return bind.directory ? within(path, bind.real) : path == bind.real; });
    };
    std::map<std::string, Entry> made;
    const auto makeDirectories = [&](const std::string& path, bool itself) {
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string directory = path.substr(0, slash);
            if (!covered(directory)) {
                made.emplace(directory, Entry{Entry::Kind::Directory, inBox(directory), {}, 0, false});
            }
        }
        if (itself && path != "/" && !covered(path)) {
            made.emplace(path, Entry{Entry::Kind::Directory, inBox(path), {}, 0, false});
        }
    };
    for (const Entry& mount : mounts) {
        if (mount.topLevel) {
            makeDirectories(mount.source, false);
        }
    }
    for (const SymbolicLink& link : links) {
        if (!covered(link.location)) {
            makeDirectories(link.location, false);
            made.emplace(link.location, Entry{Entry::Kind::Link, inBox(link.location), link.target, 0, false});
        }
    }
    if (!workingDirectory.empty()) {
        makeDirectories(workingDirectory, true);
    }
    if (contents.ownProc) {
        makeDirectories("/proc", true);
    }
    for (auto& [path, entry] : made) {
        box.entries_.push_back(std::move(entry));
    }
    box.entries_.insert(box.entries_.end(), mounts.begin(), mounts.end());
    box.trees_.assign(box.entries_.size(), -1);
    box.workingDirectory_ = workingDirectory.empty() ? "/" : workingDirectory;
    box.ownProc_ = contents.ownProc;
    return box;
}

// Copies of the host's mounts, taken while the host's tree is still there
// to find them by path, each with its mount attributes.
int MountBox::openTrees() const noexcept
{
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        if (entry.kind != Entry::Kind::FileMount && entry.kind != Entry::Kind::TreeMount) {
            continue;
        }
        trees_[i] = static_cast<int>(
            ::syscall(SYS_open_tree, AT_FDCWD, entry.source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
        mount_attr attributes{};
        attributes.attr_set = entry.attributes;
        if (trees_[i] < 0
            || ::syscall(SYS_mount_setattr, trees_[i], "", AT_EMPTY_PATH, &attributes, sizeof attributes) != 0) {
            return errno;
        }
    }
    return 0;
}

// The directories, links and mount points in the box's tmpfs.
int MountBox::build(int root) const noexcept
{
    for (const Entry& entry : entries_) {
        int result = 0;
        switch (entry.kind) {
        case Entry::Kind::Directory:
            result = ::mkdirat(root, entry.path.c_str(), 0755);
            break;
        case Entry::Kind::Link:
            result = ::symlinkat(entry.source.c_str(), root, entry.path.c_str());
            break;
        case Entry::Kind::TreeMount:
            result = entry.topLevel ? ::mkdirat(root, entry.path.c_str(), 0755) : 0;
            break;
        case Entry::Kind::FileMount:
            if (entry.topLevel) {
                result = ::openat(root, entry.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                result = result < 0 ? result : ::close(result);
            }
            break;
        }
        if (result != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

int MountBox::enter() const noexcept
{
    // Private first, so that nothing done here reaches the host's mounts.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return errno;
    }
    if (const int error = openTrees()) {
        return error;
    }
    // Made while the host's /proc is still in the namespace: a user
    // namespace may mount a proc only where one is already wholly visible.
    if (ownProc_) {
        procRoot_
            = makeMount("proc", nullptr, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
        if (procRoot_ < 0) {
            return errno;
        }
    }
    const int root = makeMount("tmpfs", "0755", MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
    if (root < 0) {
        return errno;
    }
    if (const int error = build(root)) {
        return error;
    }
    // Over the host's root, so that it can become the root; then each copy
    // goes in by its path within the box.
    if (const int error = moveInto(root, AT_FDCWD, "/")) {
        return error;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (trees_[i] >= 0) {
            if (const int error = moveInto(trees_[i], root, entries_[i].path.c_str())) {
                return error;
            }
            ::close(trees_[i]);
        }
    }
    if (ownProc_) {
        if (const int error = moveInto(procRoot_, root, "proc")) {
            return error;
        }
    }
    // The box becomes the root, the host's tree goes, and the box's tmpfs
    // becomes read-only.
    mount_attr readOnlyRoot{};
    readOnlyRoot.attr_set = MOUNT_ATTR_RDONLY;
    if (::fchdir(root) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0
        || ::syscall(SYS_mount_setattr, AT_FDCWD, "/", 0, &readOnlyRoot, sizeof readOnlyRoot) != 0
        || ::chdir(workingDirectory_.c_str()) != 0) {
        return errno;
    }
    ::close(root);
    return 0;
}

} // namespace worker::parent
