#include "process_setup.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace worker::run {

void openMissingStandardStreams()
{
    for (int stream = 0; stream < 3; ++stream) {
        if (::fcntl(stream, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // open() takes the lowest free number, which is `stream`, as those
        // below it are open by now. It stays open across exec: the worker
        // inherits the standard streams.
        if (::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY) < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot open /dev/null");
        }
    }
}

void restoreChildSignal()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &action, nullptr);
}

} // namespace worker::run
