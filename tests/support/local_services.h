#pragma once

#include <string>

namespace worker::testing {

// What the tests' own daemons (sshd, the Slurm cluster) take from this
// machine.

// A port the system just handed out on 127.0.0.1, given back at once.
int freePort();

// The name of this process's user.
std::string userName();

} // namespace worker::testing
