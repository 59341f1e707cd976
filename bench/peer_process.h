#pragma once

#include "cpu_placement.h"
#include "start/launch.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace worker::bench {

// A program that takes the two pipe descriptors in the middle of its command
// line: `before`, then readFd and writeFd, then `after`. One that talks on its
// standard input and output instead (worker-run, a launcher) takes no
// descriptors: `before`, then `after`.
struct Command {
    std::vector<std::string> before;
    std::vector<std::string> after;
    bool onStandardStreams = false;
    // The process controls and confinement it runs under, the program
    // being `before`'s first word and the script `after`'s.
    parent::ProcessControls controls = {};
    // Bytes it writes before its first frame (a far end's word that it is
    // up), read and dropped once it has started.
    std::size_t preamble = 0;
};

// A peer running on two fresh pipes. Every peer gets the same pipes, and the
// driver's ends block, so the driver's share of a round trip is the same few
// system calls whoever answers.
class PeerProcess {
public:
    // Starts `command` on the placement's peer CPU; the calling thread ends
    // up on the driver's CPU.
    PeerProcess(const Command& command, const Placement& placement);

    int input() const noexcept { return peer_.input.get(); }
    int output() const noexcept { return peer_.output.get(); }
    pid_t pid() const noexcept { return peer_.process.pid(); }

    void closeInput() { peer_.input.reset(); }
    // Waits for the peer to end, and throws unless it ended with status 0.
    void waitForSuccess();

    // VmHWM from /proc: the peak resident memory of the program since its
    // exec, not counting the driver's memory, which a fork copies.
    long peakResidentKiB() const;
    // The minor page faults of the program so far, from /proc: pages it
    // touched for the first time since they were mapped.
    long minorFaults() const;

private:
    parent::Launched peer_;
};

} // namespace worker::bench
