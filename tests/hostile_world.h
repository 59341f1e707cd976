#pragma once

// What the hostile scripts of the confinement tests are set against, all of
// it the test's own and removed by the test: files in a directory of each
// identity's, System V objects, a TCP listener, and, in the process that
// runs a case, a bystander process and a pseudo-terminal.

#include "posix/unique_fd.h"

#include <worker/process_controls.h>

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace worker::testing {

// Who runs the parent: root (as CI does) or nobody, which goes through a
// user namespace of its own for every namespace.
enum class Identity { Root, Nobody };
const char* identityName(Identity identity);

// Where one identity's files are; the same in every process of the test
// binary, so that expected texts can name them.
std::string identityDirectory(Identity identity);

// The host's side, made once for the test suite: the identities'
// directories (their files and scripts, and a copy of the worker and its
// reaper that nobody may run), a shared memory segment and a message queue
// anyone may use, a listener on the loopback.
class HostileWorld {
public:
    HostileWorld();
    HostileWorld(const HostileWorld&) = delete;
    HostileWorld& operator=(const HostileWorld&) = delete;
    ~HostileWorld();

    std::string worker() const;
    std::string reaper() const;
    int sharedMemory() const noexcept { return sharedMemory_; }
    int messageQueue() const noexcept { return messageQueue_; }
    int listenerPort() const noexcept { return port_; }
    // The unique id of the host's /proc mount, as listmount gives it.
    std::uint64_t procMount() const noexcept { return procMount_; }

private:
    int sharedMemory_ = -1;
    void* attached_ = nullptr; // keeps the segment, removed at once, alive
    int messageQueue_ = -1;
    parent::UniqueFd listener_;
    int port_ = 0;
    std::uint64_t procMount_ = 0;
};

// In a forked child of the test that has become `identity`, the leader of
// a session of its own whose controlling terminal is a pseudo-terminal, with
// a bystander process of its own: runs `body` and returns what it wrote to
// the descriptor it is given. The child ignores SIGHUP, so that a worker
// that hangs the terminal up does not end it.
struct CaseProcess {
    pid_t bystander;
    int terminal; // the pseudo-terminal's slave side
};
std::string inIdentity(Identity identity, const std::function<void(const CaseProcess&, int out)>& body);

} // namespace worker::testing
