/*
 * Maps an anonymous region for a new process to run on, and unmaps it when its one owner is
 * destroyed.
 */
#include "start/child_stack.h"

#include <cerrno>
#include <sys/mman.h>
#include <system_error>

namespace worker::parent {

ChildStack::ChildStack(std::size_t size)
    : base_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0))
    , size_(size)
{
    if (base_ == MAP_FAILED) {
        base_ = nullptr;
        throw std::system_error(errno, std::generic_category(), "cannot map a stack for the worker's start");
    }
}

ChildStack::~ChildStack()
{
    // A default-made stack has no mapping.
    if (base_ != nullptr) {
        ::munmap(base_, size_);
    }
}

} // namespace worker::parent
