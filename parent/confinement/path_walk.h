#pragma once

#include <string>
#include <vector>

namespace worker::parent {

// A symbolic link met on the way to a path: where it is (a path without
// links) and what it says.
struct SymbolicLink {
    std::string location;
    std::string target;
};

// A path as the kernel resolves it.
struct ResolvedPath {
    std::string real;                // absolute and without links; empty when the path does not exist
    std::vector<SymbolicLink> links; // in the order they were followed
};

// Resolves an absolute path component by component, following symbolic
// links as a lookup does, so that a copy of the links and of the directories
// on the way leads to the same file. Throws std::system_error for anything
// but a missing file: too many links, a component that is not a directory,
// no permission.
ResolvedPath resolvePath(const std::string& absolute);

// `path` made absolute against the directory `base` (itself absolute).
std::string absolutePath(const std::string& path, const std::string& base);

} // namespace worker::parent
