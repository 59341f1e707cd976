/*
 * Works out which files a worker has to read: a fixed list of system paths, the directories named
 * by the built-in and the environment's Lua search paths, and the loader an ELF program asks for.
 * The path list is built by appending to one vector, which also serves to drop repeated search
 * directories. Nothing here checks that a listed path exists.
 */
#include "confinement/worker_files.h"

#include "lua_search_path.h"
#include "posix/unique_fd.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace worker::parent {
namespace {

const char* const systemFiles[] = {
    "/lib",
    "/lib64",
    "/usr/lib",
    "/usr/lib64",
    "/usr/local/lib",
    "/etc/ld.so.cache",
    "/etc/localtime",
};

// The directory of each template of a Lua search path ("/usr/share/lua/5.1/?.lua"
// gives "/usr/share/lua/5.1"); templates relative to the working directory
// are left out.
void addSearchDirectories(std::string_view searchPath, std::vector<std::string>& paths)
{
    while (!searchPath.empty()) {
        const std::size_t end = std::min(searchPath.find(';'), searchPath.size());
        const std::string_view entry = searchPath.substr(0, end);
        // The last template has no ';' after it, and removing more than is left would be
        // undefined.
        searchPath.remove_prefix(std::min(end + 1, searchPath.size()));
        const std::size_t mark = entry.find('?');
        // Cuts at the first '?', so "/opt/?/init.lua" gives "/opt".
        const std::size_t slash = entry.substr(0, mark).rfind('/');
        // Empty templates, as ";;" makes, are dropped here too.
        if (!entry.starts_with('/') || mark == std::string_view::npos || slash == std::string_view::npos) {
            continue;
        }
        // For "/?.lua" the slash is at 0, and keeping one character gives "/" rather than an empty
        // path.
        const std::string directory(entry.substr(0, slash == 0 ? 1 : slash));
        if (std::find(paths.begin(), paths.end(), directory) == paths.end()) {
            paths.push_back(directory);
        }
    }
}

// The view points into the given environment or the process's own, so it must be used before
// either changes. A given environment is the sole source: a name missing there is not looked up in
// the process's. The first match wins.
std::string_view variable(const std::optional<std::vector<std::string>>& environment, std::string_view name)
{
    const auto valueOf = [name](std::string_view entry) -> std::optional<std::string_view> {
        // The '=' must follow at once, so that "LUA_PATH_5_1=x" does not pass for LUA_PATH.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
        return std::nullopt;
    };
    if (environment) {
        for (const std::string& entry : *environment) {
            if (const auto value = valueOf(entry)) {
                return *value;
            }
        }
        return {};
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (const auto value = valueOf(*entry)) {
            return *value;
        }
    }
    return {};
}

} // namespace

std::vector<std::string> workerReadPaths(const std::optional<std::vector<std::string>>& environment)
{
    std::vector<std::string> paths(std::begin(systemFiles), std::end(systemFiles));
    addSearchDirectories(WORKER_LUA_SEARCH_PATH, paths);
    addSearchDirectories(variable(environment, "LUA_PATH"), paths);
    addSearchDirectories(variable(environment, "LUA_CPATH"), paths);
    return paths;
}

// An empty result covers an unreadable file, one that is not 64-bit ELF, and a program without an
// interpreter, such as a static one. A relative `program` is looked up from `baseDir`.
std::string elfInterpreter(const std::string& program, int baseDir)
{
    const UniqueFd file(::openat(baseDir, program.c_str(), O_RDONLY | O_CLOEXEC));
    Elf64_Ehdr header{};
    if (!file || ::pread(file.get(), &header, sizeof header, 0) != sizeof header
        || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64
        || header.e_phentsize != sizeof(Elf64_Phdr)) {
        return {};
    }
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        // With the table at 64 and entries of 56 bytes, entry 2 is read at 176; the check of
        // e_phentsize above makes this stride valid.
        const auto at = static_cast<off_t>(header.e_phoff + i * sizeof segment);
        if (::pread(file.get(), &segment, sizeof segment, at) != sizeof segment) {
            return {};
        }
        // The size counts the closing NUL, so 1 would mean an empty path. The upper bound keeps a
        // file's own claim from setting the allocation.
        if (segment.p_type == PT_INTERP && segment.p_filesz > 1 && segment.p_filesz < 4096) {
            std::string path(segment.p_filesz, '\0');
            if (::pread(file.get(), path.data(), path.size(), static_cast<off_t>(segment.p_offset))
                != static_cast<ssize_t>(path.size())) {
                return {};
            }
            return path.substr(0, path.find('\0'));
        }
    }
    return {};
}

} // namespace worker::parent
