#include "large_block_reuse.h"

namespace worker {
namespace {

// Only blocks this large are kept and reused: LuaJIT maps blocks of this
// size on their own (it does so from 128 KiB), so resizing one moves its
// pages rather than copying its bytes. The strings of the messages that
// reuse them are larger still.
constexpr std::size_t largeBlock = 1 << 20;

} // namespace

LargeBlockReuse::LargeBlockReuse(lua_State* L) noexcept
    : state_(L)
{
    allocator_ = lua_getallocf(L, &allocatorData_);
    lua_setallocf(L, allocate, this);
}

LargeBlockReuse::~LargeBlockReuse()
{
    giveBackKept();
    lua_setallocf(state_, allocator_, allocatorData_);
}

void* LargeBlockReuse::allocate(void* self, void* block, std::size_t oldSize, std::size_t newSize) noexcept
{
    LargeBlockReuse& reuse = *static_cast<LargeBlockReuse*>(self);
    if (newSize == 0 && block && oldSize >= largeBlock) {
        reuse.keep(block, oldSize);
        return nullptr;
    }
    if (!block && newSize >= largeBlock && reuse.kept_) {
        if (void* resized = reuse.resizeKept(newSize)) {
            return resized;
        }
    }
    void* result = reuse.allocator_(reuse.allocatorData_, block, oldSize, newSize);
    if (!result && newSize > 0 && reuse.kept_) {
        // Short of memory: what is kept goes back before trying again, so
        // that keeping never makes an allocation fail.
        reuse.giveBackKept();
        result = reuse.allocator_(reuse.allocatorData_, block, oldSize, newSize);
    }
    return result;
}

// The kept block as a block of `size`, or null when it cannot be resized,
// and then it stays kept.
void* LargeBlockReuse::resizeKept(std::size_t size) noexcept
{
    void* resized = allocator_(allocatorData_, kept_, keptSize_, size);
    if (resized) {
        kept_ = nullptr;
        keptSize_ = 0;
    }
    return resized;
}

// The larger block serves best: resized, it shrinks, or grows the least.
void LargeBlockReuse::keep(void* block, std::size_t size) noexcept
{
    if (size <= keptSize_) {
        allocator_(allocatorData_, block, size, 0);
        return;
    }
    giveBackKept();
    kept_ = block;
    keptSize_ = size;
}

void LargeBlockReuse::giveBackKept() noexcept
{
    if (kept_) {
        allocator_(allocatorData_, kept_, keptSize_, 0);
        kept_ = nullptr;
        keptSize_ = 0;
    }
}

} // namespace worker
