#pragma once

// Both sides write a frame as two parts, header and body, with one writev
// when the pipe takes them; this is what a short write leaves to write.

#include <cstddef>
#include <sys/uio.h>

namespace worker {

// After a write of `written` bytes: drops the parts wholly written and trims
// the first one left.
inline void skipWritten(iovec*& parts, int& count, std::size_t written) noexcept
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

} // namespace worker
