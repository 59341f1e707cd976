/*
 * Reads the hosts file line by line into pool hosts: a worker count, an optional word for the kind
 * of launcher, then the launcher's command. The launcher's first word is resolved against PATH
 * here, so a missing program is reported with its line. The first faulty line ends the reading
 * with a UsageError, and a file without any host is refused too.
 */
#include "hosts_file.h"

#include "run_options.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace worker::run {
namespace {

// The program `name` names as a shell would find it: itself when it holds a
// '/', otherwise the first executable file of that name on PATH.
std::optional<std::string> programOnPath(const std::string& name)
{
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* const path = std::getenv("PATH");
    std::istringstream directories(path ? path : "");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        // An empty entry in PATH stands for the current directory. If PATH is unset the loop has
        // no turns and nothing is found.
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        // The file type is checked as well because directories usually pass X_OK too.
        if (std::filesystem::is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace

std::vector<parent::PoolHost> readHostsFile(const std::string& path)
{
    std::ifstream file(path);
    if (!file) {
        throw UsageError("cannot read the hosts file " + path + ": " + std::strerror(errno));
    }
    std::vector<parent::PoolHost> hosts;
    std::string line;
    // The number is raised in the loop header, so lines skipped with `continue` still count and
    // messages name the right line.
    for (std::size_t number = 1; std::getline(file, line); ++number) {
        const auto fault
            = [&](const std::string& what) { return UsageError(path + ":" + std::to_string(number) + ": " + what); };
        std::istringstream words(line);
        std::string count;
        if (!(words >> count) || count.starts_with('#')) {
            continue;
        }
        parent::PoolHost host;
        const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), host.workers);
        // Comparing `end` refuses "4x", of which from_chars would take the 4 and stop.
        if (error != std::errc() || end != count.data() + count.size() || host.workers == 0) {
            throw fault("the worker count must be a positive number, not '" + count + "'");
        }
        for (std::string word; words >> word;) {
            host.launcher.push_back(word);
        }
        if (!host.launcher.empty() && host.launcher.front() == "shell") {
            host.kind = parent::LauncherKind::RemoteShell;
            host.launcher.erase(host.launcher.begin());
        } else if (!host.launcher.empty() && host.launcher.front() == "direct") {
            host.kind = parent::LauncherKind::Direct;
            host.launcher.erase(host.launcher.begin());
        }
        // Checked after the kind is removed, so that "4 shell" is refused like a bare "4", and
        // before front() is used, which needs an element.
        if (host.launcher.empty()) {
            throw fault("no launcher after the worker count");
        }
        const auto program = programOnPath(host.launcher.front());
        if (!program) {
            throw fault("no program '" + host.launcher.front() + "' on PATH");
        }
        host.launcher.front() = *program;
        hosts.push_back(std::move(host));
    }
    // getline stops in the same way at the end and on a read error; without this check a list cut
    // short would pass as complete.
    if (file.bad()) {
        throw UsageError("cannot read the hosts file " + path + ": " + std::strerror(errno));
    }
    if (hosts.empty()) {
        throw UsageError("the hosts file " + path + " names no host");
    }
    return hosts;
}

} // namespace worker::run
