#include "pool/wakeup.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {

Wakeup::Wakeup()
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!fd_) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

void Wakeup::signal() noexcept
{
    const std::uint64_t one = 1;
    // Fails only when the count would overflow, which leaves it readable.
    [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

void Wakeup::clear() noexcept
{
    std::uint64_t count = 0;
    // Fails only with EAGAIN, when nothing was signalled.
    [[maybe_unused]] const ssize_t read = ::read(fd_.get(), &count, sizeof count);
}

} // namespace worker::parent
