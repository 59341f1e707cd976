#pragma once

#include <worker/pool.h>

#include <string>
#include <vector>

namespace worker::run {

// worker-run --hosts=FILE: one host a line, its worker count and then its
// launcher's words, separated by blanks (no quoting), as in
//
//     4 ssh -p 2222 -o BatchMode=yes build7
//
// Blank lines and lines that start with '#' are skipped. A launcher named
// without a '/' is looked up on PATH here, since the pool runs its first
// word as a path. Throws UsageError naming the file and the line.
std::vector<parent::PoolHost> readHostsFile(const std::string& path);

} // namespace worker::run
