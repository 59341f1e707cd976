#pragma once

#include <sys/types.h>
#include <sys/uio.h>

namespace worker::parent {

// writev() that cannot kill the process with SIGPIPE: a closed reader gives
// -1 with errno EPIPE, whatever the process's disposition of SIGPIPE. The
// caller's signal mask, and a SIGPIPE that was already pending, are kept.
ssize_t writeWithoutSigpipe(int fd, const iovec* parts, int count);

} // namespace worker::parent
