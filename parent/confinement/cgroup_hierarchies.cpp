/*
 * Works out in which directories a worker's cgroup can be made, from the text of mountinfo and of
 * the process's cgroup file. cgroupMounts() picks the cgroup mounts, and directoryOf() turns a
 * path inside a hierarchy into a path below a mount. findCgroupPlaces() looks for each needed
 * controller among the v1 hierarchies first, then asks the v2 one for all that are missing. The
 * answer is complete or empty: one controller that cannot be had discards the places already
 * found.
 */
#include "confinement/cgroup_hierarchies.h"

#include <algorithm>
#include <optional>
#include <sstream>

namespace worker::parent {
namespace {

const char* const needed[] = {"memory", "pids"};

std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further separator find() gives npos, which the minimum turns into the end of
        // the text; `start` then passes the size and the loop ends. Empty parts are kept: "a,,b"
        // gives three, and an empty text gives one empty part.
        const std::size_t end = std::min(text.find(separator, start), text.size());
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool holds(const std::vector<std::string>& list, std::string_view name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

struct Mount {
    std::string root;  // the part of the hierarchy mounted
    std::string point; // where
    std::string type;
    std::vector<std::string> options;
};

std::vector<Mount> cgroupMounts(std::string_view mountinfo)
{
    std::vector<Mount> mounts;
    std::istringstream lines{std::string(mountinfo)};
    for (std::string line; std::getline(lines, line);) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
        const std::vector<std::string> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // Six fields make sure that ROOT and POINT are there, and four entries from the dash on
        // that dash[3], the super options, is.
        if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 4) {
            continue;
        }
        const std::string& type = dash[1];
        if (type == "cgroup" || type == "cgroup2") {
            // For a v1 mount the super options name its controllers, which is how
            // findCgroupPlaces() matches them.
            mounts.push_back({fields[3], fields[4], type, split(dash[3], ',')});
        }
    }
    return mounts;
}

// Where the process's cgroup `own` (a path in the hierarchy) is under the
// mount; nothing when the mount does not show it.
std::optional<std::string> directoryOf(const Mount& mount, const std::string& own)
{
    if (mount.root == "/") {
        // Leaving out an own path of "/" avoids a trailing slash, so that equal directories also
        // compare equal.
        return own == "/" ? mount.point : mount.point + own;
    }
    if (own == mount.root) {
        return mount.point;
    }
    // The slash keeps a root of "/a" from matching "/ab". With root "/a" mounted at "/mnt", the
    // cgroup "/a/b" is found at "/mnt/b".
    if (own.starts_with(mount.root + "/")) {
        return mount.point + own.substr(mount.root.size());
    }
    return std::nullopt;
}

} // namespace

std::vector<CgroupPlace> findCgroupPlaces(std::string_view mountinfo, std::string_view cgroups,
    const std::function<std::string(const std::string& path)>& readFile)
{
    const std::vector<Mount> mounts = cgroupMounts(mountinfo);
    std::vector<CgroupPlace> places;
    std::vector<std::string> missing;
    std::optional<std::string> unifiedOwn;
    std::istringstream lines{std::string(cgroups)};
    std::vector<std::pair<std::vector<std::string>, std::string>> v1Cgroups; // controllers, own path
    for (std::string line; std::getline(lines, line);) {
        // ID:CONTROLLERS:PATH, with ID 0 and no controllers for v2.
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string own = line.substr(second + 1);
        if (controllers.empty()) {
            unifiedOwn = own;
        } else {
            v1Cgroups.emplace_back(split(controllers, ','), own);
        }
    }
    for (const char* controller : needed) {
        bool found = false;
        for (const auto& [controllers, own] : v1Cgroups) {
            if (!holds(controllers, controller)) {
                continue;
            }
            for (const Mount& mount : mounts) {
                const auto directory = mount.type == "cgroup" && holds(mount.options, controller)
                    ? directoryOf(mount, own)
                    : std::nullopt;
                if (directory) {
                    const auto same = std::find_if(places.begin(), places.end(),
                        [&](const CgroupPlace& place) { return place.parent == *directory; });
                    // Controllers mounted together share one directory, so memory and pids there
                    // give one place that lists both, and not two places for the same cgroup.
                    if (same == places.end()) {
                        places.push_back({1, *directory, {controller}});
                    } else {
                        same->controllers.push_back(controller);
                    }
                    found = true;
                    break;
                }
            }
            // A controller belongs to one v1 hierarchy at most, so the first line that lists it
            // decides. If no mount shows that cgroup, the controller counts as missing.
            break;
        }
        if (!found) {
            missing.push_back(controller);
        }
    }
    if (missing.empty()) {
        return places;
    }
    const auto unified = std::find_if(mounts.begin(), mounts.end(), [](const Mount& m) { return m.type == "cgroup2"; });
    if (!unifiedOwn || unified == mounts.end()) {
        return {};
    }
    const std::size_t slash = unifiedOwn->rfind('/');
    // "/user/app" has the parent "/user", and "/app" has "/". The root cgroup has no parent and
    // stays "/".
    const std::string parentCgroup = slash == 0 || slash == std::string::npos ? "/" : unifiedOwn->substr(0, slash);
    const auto directory = directoryOf(*unified, parentCgroup);
    if (!directory) {
        return {};
    }
    std::string available = readFile(*directory + "/cgroup.controllers");
    // The newline at the end would otherwise stay attached to the last controller's name and keep
    // it from matching.
    while (!available.empty() && available.back() == '\n') {
        available.pop_back();
    }
    const std::vector<std::string> controllers = split(available, ' ');
    for (const std::string& controller : missing) {
        if (!holds(controllers, controller)) {
            return {};
        }
    }
    places.push_back({2, *directory, missing});
    return places;
}

} // namespace worker::parent
