/*
 * Maps, grows and unmaps the storage in whole pages, so capacity_ is the exact mapped length that
 * a later mremap or munmap must be given.
 */
#include "receive_buffer.h"

#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace worker {
namespace {

std::size_t wholePages(std::size_t size)
{
    // Rounds up: with 4096-byte pages, 5000 gives 9095 / 4096 = 2 pages, so 8192.
    static const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (size + pageSize - 1) / pageSize * pageSize;
}

} // namespace

void ReceiveBuffer::remap(std::size_t size)
{
    const std::size_t pages = wholePages(size);
    void* bigger = data_ ? ::mremap(data_, capacity_, pages, MREMAP_MAYMOVE)
                         : ::mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bigger == MAP_FAILED) {
        throw std::bad_alloc();
    }
    data_ = static_cast<char*>(bigger);
    capacity_ = pages;
}

void ReceiveBuffer::unmap() noexcept
{
    ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
}

} // namespace worker
