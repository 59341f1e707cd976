#pragma once

#include "start/child_process.h"
#include "temporary_directory.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace worker::ssh {

// A real OpenSSH server for the tests and the benchmarks that reach workers
// through ssh: sshd in the foreground as our child, on a free port of
// 127.0.0.1, with a host key, a client key and a configuration of its own,
// so that nothing of the machine's own ssh set-up is used or changed.
// Destroying it kills and reaps the listening sshd; what its connections
// still run is the caller's to end.
class SshServer {
public:
    // Where it listens: by default on a free port of 127.0.0.1; or on port
    // 22 of `address` in a network namespace that `prefix` runs it in. With
    // a host name, its sessions have it in WORKER_HOST.
    struct Place {
        std::vector<std::string> prefix;
        std::string address = "127.0.0.1";
        std::string hostName;
    };

    // Throws std::runtime_error, with sshd's log, when it does not start.
    SshServer();
    explicit SshServer(Place place);

    // The ssh command that reaches this server, to be followed by the remote
    // command: its own key, BatchMode, and no known-hosts file read or
    // written.
    std::vector<std::string> client() const { return clientFor(port_); }
    // The same client aimed at another port of its address.
    std::vector<std::string> clientFor(int port) const;
    // A port of 127.0.0.1 where nothing listens.
    static int closedPort();

    pid_t pid() const noexcept { return server_.pid(); }

private:
    // One attempt on a port that was free a moment ago; false when another
    // program took it first.
    bool tryStart();

    testing::TemporaryDirectory directory_{"worker-sshd"};
    Place place_;
    int port_ = 0;
    parent::ChildProcess server_;
};

} // namespace worker::ssh
