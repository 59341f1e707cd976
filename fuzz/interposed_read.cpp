#include "interposed_read.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace worker::fuzz {
namespace {

SimulatedPipe* current = nullptr;

} // namespace

InterposedRead::InterposedRead(SimulatedPipe& pipe)
{
    current = &pipe;
}

InterposedRead::~InterposedRead()
{
    current = nullptr;
}

} // namespace worker::fuzz

// Every other descriptor (libFuzzer's own file reading among them) gets the
// system's read.
extern "C" ssize_t read(int fd, void* into, size_t size)
{
    using worker::fuzz::current;
    if (fd == worker::fuzz::simulatedFd && current) {
        return current->read(into, size);
    }
    return ::syscall(SYS_read, fd, into, size);
}
