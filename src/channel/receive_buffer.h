#pragma once

#include <cstddef>
#include <utility>

namespace worker {

// Storage for a message body. It is mapped from the system directly, in
// whole pages, and grown by remapping: pages go back to the system the
// moment a buffer is released, so a run of large frames costs the bytes in
// flight and no allocator fragments, and growing moves no bytes. Page
// alignment is also what the kernel copies pipe pages into fastest.
class ReceiveBuffer {
public:
    ReceiveBuffer() = default;
    ReceiveBuffer(ReceiveBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr))
        , capacity_(std::exchange(other.capacity_, 0))
    {
    }
    ReceiveBuffer& operator=(ReceiveBuffer&& other) noexcept
    {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~ReceiveBuffer() { release(); }

    char* data() const noexcept { return data_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // Grows to at least `size` bytes, keeping what it holds. Throws
    // std::bad_alloc and then holds what it held before.
    void grow(std::size_t size)
    {
        if (size > capacity_) {
            remap(size);
        }
    }

    void release() noexcept
    {
        if (data_) {
            unmap();
        }
    }

private:
    void remap(std::size_t size);
    void unmap() noexcept;

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

} // namespace worker
