#pragma once

#include <cstddef>
#include <sys/uio.h>

namespace worker::bench {

// After a writev that wrote `written` bytes: drops the parts wholly written
// and trims the first one left.
inline void skipWritten(iovec*& parts, int& count, std::size_t written)
{
    while (count > 0 && written >= parts->iov_len) {
        written -= parts->iov_len;
        ++parts;
        --count;
    }
    if (count > 0) {
        parts->iov_base = static_cast<char*>(parts->iov_base) + written;
        parts->iov_len -= written;
    }
}

} // namespace worker::bench
