/*
 * Finds processes by parsing /proc, and follows single ones through pidfds. A scan turns each
 * numeric entry into a pid, a parent and a zombie flag; runningDescendants() maps parents to
 * children from it and walks down from the root, while ~OrphanReaper() repeats the scan to kill
 * and reap this process's children. WatchedProcess bypasses /proc and asks the kernel through its
 * pidfd.
 */
#include "processes.h"

#include "posix/deadline.h"
#include "support.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace worker::testing {
namespace {

namespace fs = std::filesystem;

struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    bool zombie;
};

// The process `pid` as /proc tells it; nothing once it has gone.
std::optional<ProcessEntry> entryOf(const std::string& pid)
{
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    const std::string stat = readFile("/proc/" + pid + "/stat");
    // The last parenthesis ends the command: in "7 (a) b) S 1" parsing starts after the second
    // ')', giving state S and parent 1.
    const std::size_t close = stat.rfind(')');
    char state = 0;
    pid_t parent = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) {
        return std::nullopt;
    }
    return ProcessEntry{std::stoi(pid), parent, state == 'Z'};
}

// Every process, from /proc.
std::vector<ProcessEntry> processes()
{
    std::vector<ProcessEntry> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) {
            // A process may end between the listing and the read of its stat; it is then left out.
            if (const auto process = entryOf(name)) {
                found.push_back(*process);
            }
        }
    }
    return found;
}

} // namespace

WatchedProcess::WatchedProcess(pid_t pid)
    : pidFd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)))
{
}

WatchedProcess::~WatchedProcess()
{
    if (pidFd_) {
        ::syscall(SYS_pidfd_send_signal, pidFd_.get(), SIGKILL, nullptr, 0U);
    }
}

bool WatchedProcess::ended(std::chrono::milliseconds within) const
{
    if (!pidFd_) {
        return true;
    }
    pollfd ready{pidFd_.get(), POLLIN, 0};
    // A pidfd turns readable once its process has ended, even if still a zombie; poll gives 0 when
    // the time runs out first.
    return ::poll(&ready, 1, static_cast<int>(within.count())) == 1;
}

bool isRunning(pid_t pid)
{
    const auto process = entryOf(std::to_string(pid));
    return process && !process->zombie;
}

std::vector<pid_t> runningDescendants(pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    for (const ProcessEntry& process : processes()) {
        if (!process.zombie) {
            children.emplace(process.parent, process.pid);
        }
    }
    std::vector<pid_t> found;
    // With 11 a child of root 10 and 12 a child of 11, 10 yields 11 and then 11 yields 12; the
    // root itself is not in the result.
    std::vector<pid_t> parents{root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto child = first; child != last; ++child) {
            found.push_back(child->second);
            parents.push_back(child->second);
        }
    }
    return found;
}

OrphanReaper::OrphanReaper()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error("cannot make the test the reaper of orphans");
    }
}

OrphanReaper::~OrphanReaper()
{
    // A killed child becomes a zombie of ours, and its children pass to us.
    const parent::Deadline deadline(10s);
    // A child killed in one pass is reaped in a later one, once /proc shows it as a zombie; the
    // loop ends after a pass that finds no child, or when 10 s are over.
    for (bool children = true; children && deadline.pollTimeout() != 0;) {
        children = false;
        for (const ProcessEntry& process : processes()) {
            if (process.parent == ::getpid()) {
                children = true;
                if (process.zombie) {
                    ::waitpid(process.pid, nullptr, 0);
                } else {
                    ::kill(process.pid, SIGKILL);
                }
            }
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace worker::testing
