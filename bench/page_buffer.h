#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace worker::bench {

// Bytes that start on a page boundary, with one page of room in front of
// them. The kernel copies pipe data into a destination a few bytes past the
// source's offset within a page about twice as slowly, so every large
// buffer here starts on a page, where every peer's does too.
class PageBuffer {
public:
    static constexpr std::size_t pageSize = 4096;

    explicit PageBuffer(std::size_t size);

    char* data() const noexcept { return storage_.get() + pageSize; }

private:
    struct Free {
        void operator()(char* bytes) const noexcept { std::free(bytes); }
    };
    std::unique_ptr<char, Free> storage_;
};

} // namespace worker::bench
