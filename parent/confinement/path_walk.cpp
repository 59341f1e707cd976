/*
 * Walks a path one component at a time, keeping a link-free prefix and a queue of components still
 * to visit. A followed link puts its target's components at the front of the queue, so the walk
 * goes through the target before the rest of the original path. Each link followed is recorded
 * with its place, also when the walk then ends at a missing file.
 */
#include "confinement/path_walk.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
namespace {

// The kernel's own bound on the links one lookup follows.
constexpr int maxLinks = 40;

// Puts the components in front of what is pending, in their own order. Empty ones are dropped:
// "/a//b/" gives "a" and "b".
void pushComponents(std::deque<std::string>& pending, const std::string& path)
{
    std::deque<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) {
            components.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    pending.insert(pending.begin(), components.begin(), components.end());
}

std::string parentOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string child(const std::string& directory, const std::string& name)
{
    return directory == "/" ? "/" + name : directory + "/" + name;
}

} // namespace

std::string absolutePath(const std::string& path, const std::string& base)
{
    return path.starts_with('/') ? path : child(base, path);
}

ResolvedPath resolvePath(const std::string& absolute)
{
    ResolvedPath resolved;
    std::deque<std::string> pending;
    pushComponents(pending, absolute);
    std::string current = "/";
    while (!pending.empty()) {
        const std::string component = pending.front();
        pending.pop_front();
        if (component == ".") {
            continue;
        }
        if (component == "..") {
            // `current` holds no links, so cutting its last name gives the real parent: with /a
            // linking to /x/y, "/a/.." is /x. The root is its own parent.
            current = parentOf(current);
            continue;
        }
        const std::string next = child(current, component);
        struct stat status {};
        if (::lstat(next.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                return {{}, std::move(resolved.links)};
            }
            throw std::system_error(errno, std::generic_category(), "cannot resolve " + absolute);
        }
        if (!S_ISLNK(status.st_mode)) {
            // Only the last component may be something other than a directory.
            if (!pending.empty() && !S_ISDIR(status.st_mode)) {
                throw std::system_error(ENOTDIR, std::generic_category(), "cannot resolve " + absolute);
            }
            current = next;
            continue;
        }
        // Repeats count too, so a cycle of links ends here.
        if (resolved.links.size() == maxLinks) {
            throw std::system_error(ELOOP, std::generic_category(), "cannot resolve " + absolute);
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        if (length < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot resolve " + absolute);
        }
        target.resize(static_cast<std::size_t>(length));
        resolved.links.push_back({next, target});
        // A relative target goes on from `current`, still the directory that holds the link.
        if (target.starts_with('/')) {
            current = "/";
        }
        pushComponents(pending, target);
    }
    resolved.real = current;
    return resolved;
}

} // namespace worker::parent
