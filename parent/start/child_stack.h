#pragma once

#include <cstddef>

namespace worker::parent {

// A stack for a process made sharing the memory of its maker (CLONE_VM):
// the child, or under a reaper the worker's process. The parent maps it,
// since the child may not allocate.
class ChildStack {
public:
    ChildStack() = default;
    // Throws std::system_error when it cannot be mapped.
    explicit ChildStack(std::size_t size);
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    ~ChildStack();

    // Where the stack starts, as it grows down.
    void* top() const noexcept { return static_cast<char*>(base_) + size_; }

private:
    void* base_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace worker::parent
