#pragma once

#include <worker/child_process.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace worker::testing {

// The process exists and has not ended: neither gone nor a zombie.
bool isRunning(pid_t pid);

// A directory of its own under the test's temporary directory, removed with
// everything in it on destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// While it lives, orphans pass to this process rather than to init, so a
// process that outlives its parent is still seen; on destruction it kills and
// reaps them. Only for a test that has no children of its own left by then.
class OrphanReaper {
public:
    OrphanReaper();
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;
    ~OrphanReaper();
};

// A real OpenSSH server for the remote-worker tests: sshd in the foreground
// under the test, on a free port of 127.0.0.1, with a host key, a client key
// and a configuration of its own, so that nothing of the machine's own ssh
// set-up is used or changed. sshd's sessions do not wait for what they run,
// so while it runs this process is the reaper of orphans: a remote process
// that outlives its connection is still seen. Destroying it kills what is
// left over and the server, and reaps them.
class SshServer {
public:
    // Throws std::runtime_error, with sshd's log, when it does not start.
    SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;
    ~SshServer();

    // The ssh command that reaches this server, to be followed by the remote
    // command: its own key, BatchMode, and no known-hosts file read or
    // written.
    std::vector<std::string> client() const { return clientFor(port_); }
    // The same client aimed at another port of 127.0.0.1.
    std::vector<std::string> clientFor(int port) const;
    // A port of 127.0.0.1 where nothing listens.
    static int closedPort();

    // What connections started and still runs: the server's descendants, and
    // the processes this one adopted when their parents ended (the server
    // makes it their reaper). The test's own children count too, so call it
    // once those are gone.
    std::vector<pid_t> leftovers() const;
    // Waits until nothing is left over; false when something still runs
    // after the time-out.
    bool waitForNoLeftovers(std::chrono::milliseconds timeout) const;

private:
    // One attempt on a port that was free a moment ago; false when another
    // program took it first.
    bool tryStart();

    TemporaryDirectory directory_;
    OrphanReaper reaper_;
    int port_ = 0;
    parent::ChildProcess server_;
};

} // namespace worker::testing
