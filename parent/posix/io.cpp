/*
 * The slow path of the read and write loops: it turns an outcome without progress into a wait or
 * an exception.
 */
#include "posix/io.h"

#include <poll.h>
#include <string>
#include <system_error>

namespace worker::parent {

void awaitOrThrow(const IoResult& result, int fd, bool writing, const Deadline& deadline, const char* what)
{
    if (result.kind == IoResult::Kind::WouldBlock) {
        if (!waitUntilReady(fd, writing ? POLLOUT : POLLIN, deadline)) {
            throw Timeout(std::string(writing ? "timed out writing " : "timed out reading ") + what);
        }
        // Nothing has moved yet: the calling loop tries its read or write again.
        return;
    }
    throw std::system_error(
        result.error, std::generic_category(), std::string(writing ? "cannot write " : "cannot read ") + what);
}

} // namespace worker::parent
