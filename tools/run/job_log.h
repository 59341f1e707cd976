#pragma once

#include "posix/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <sys/types.h>

namespace worker::run {

// worker-run --joblog=FILE: a tab-separated line for each request whose
// result was printed, under a header line:
//
//   Seq  Line  Start  Runtime  Pid  Host  Result  Reason
//
// the request's number in this run and its record's number in the input
// (a line, or a frame with --raw), when it was submitted (seconds since the
// epoch) and how long it took to its result (seconds), the worker that had
// it (0: none) and its host ("local", or the launcher's words), "replied"
// or "failed", and why it failed. The file is appended to; lines are
// written once standard output has taken the replies they stand for, so a
// run stopped half way logs only what it printed. With --resume, the
// records a log of the same input says were replied to are left out.
class JobLog {
public:
    // Opens or creates `path`; with `resume`, reads the records replied to
    // first. Throws std::system_error.
    JobLog(const std::string& path, bool resume);

    // A record replied to in a run before, to be skipped.
    bool replied(std::size_t record) const { return replied_.contains(record); }

    struct Entry {
        std::size_t request;
        std::size_t record;
        std::chrono::system_clock::time_point submitted;
        std::chrono::steady_clock::duration runtime;
        pid_t pid;
        std::string host;
        bool ok;
        std::string reason;
    };
    // Holds an entry until write().
    void add(const Entry& entry);
    // Writes what add() holds. Throws std::system_error.
    void write();

private:
    parent::UniqueFd file_;
    std::set<std::size_t> replied_;
    std::string held_;
};

} // namespace worker::run
