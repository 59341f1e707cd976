#pragma once

#include "peer_process.h"

#include <string>
#include <vector>

namespace worker::bench {

// A program that answers frames, and the same program doing nothing.
struct Peer {
    std::string name;
    Command echo; // answers each frame with itself until its input ends
    Command idle; // starts and ends at once
};

// The worker first: each ratio in the table sets it against one of the
// others. Then the limits for the best pattern of system calls and for the
// plain read 4, read body, write 4, write body, and what a user might write
// for the stock interpreter instead.
std::vector<Peer> peers();

// The worker under every confinement layer, then the worker as it is: what
// confinement costs a start-up and a message.
std::vector<Peer> confinementPeers();

// What carrying frames to a remote worker costs: the remote command a parent
// runs through ssh (`sshClient`, which reaches this machine), then the same
// worker-run run locally, then the worker itself. They answer only; their
// idle commands are their echoes.
std::vector<Peer> transportPeers(const std::vector<std::string>& sshClient);

} // namespace worker::bench
