#include "receive_buffer.h"

#include <cstring>
#include <new>

namespace worker {
namespace {

constexpr std::size_t pageSize = 4096;

} // namespace

void ReceiveBuffer::reallocate(std::size_t size, std::size_t keep)
{
    const std::size_t rounded = (size + pageSize - 1) / pageSize * pageSize;
    std::unique_ptr<char, Free> bigger(static_cast<char*>(std::aligned_alloc(pageSize, rounded)));
    if (!bigger) {
        throw std::bad_alloc();
    }
    if (keep > 0) {
        std::memcpy(bigger.get(), data_.get(), keep);
    }
    data_ = std::move(bigger);
    capacity_ = rounded;
}

} // namespace worker
