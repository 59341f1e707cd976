#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace worker {

// Storage for the body of the frame being received, kept between frames so
// that small messages cost no allocation. Page-aligned: the kernel copies
// pipe pages into a page-aligned destination fastest.
class ReceiveBuffer {
public:
    char* data() const noexcept { return data_.get(); }
    std::size_t capacity() const noexcept { return capacity_; }

    // Grows to at least `size` bytes, keeping the first `keep` bytes.
    // Throws std::bad_alloc and then holds what it held before.
    void grow(std::size_t size, std::size_t keep)
    {
        if (size > capacity_) {
            reallocate(size, keep);
        }
    }

    void release() noexcept
    {
        data_.reset();
        capacity_ = 0;
    }

private:
    void reallocate(std::size_t size, std::size_t keep);

    struct Free {
        void operator()(char* bytes) const noexcept { std::free(bytes); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t capacity_ = 0;
};

} // namespace worker
