#pragma once

#include <worker/pool.h>

#include <string>
#include <vector>

namespace worker::run {

// worker-run --hosts=FILE: one host a line, its worker count, how the
// launcher hands on the remote command (`shell`: to a remote shell, as ssh
// does; `direct`: as it is, as srun does; neither: a remote shell for a
// launcher named ssh, as it is otherwise) and then its launcher's words,
// separated by blanks (no quoting), as in
//
//     4 ssh -p 2222 -o BatchMode=yes build7
//     2 shell /usr/local/bin/my-ssh build8
//
// Blank lines and lines that start with '#' are skipped. A launcher named
// without a '/' is looked up on PATH here, since the pool runs its first
// word as a path. Throws UsageError naming the file and the line.
std::vector<parent::PoolHost> readHostsFile(const std::string& path);

} // namespace worker::run
