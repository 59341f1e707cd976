/*
 * Allocates the front page plus the size rounded up to whole pages: 1 byte takes 8192.
 */
#include "page_buffer.h"

#include <new>

namespace worker::bench {

PageBuffer::PageBuffer(std::size_t size)
    : storage_(static_cast<char*>(std::aligned_alloc(pageSize, pageSize + (size + pageSize - 1) / pageSize * pageSize)))
{
    if (!storage_) {
        throw std::bad_alloc();
    }
}

} // namespace worker::bench
