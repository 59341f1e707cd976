#pragma once

#include <lua.hpp>

#include <cstddef>

namespace worker {

// LuaJIT's allocator maps each large block on its own and unmaps it as soon
// as it is freed, so in a run of large messages every new string is made in
// fresh pages, each faulted in on its first touch: 4096 page faults for a
// string of 16 MiB. While a LargeBlockReuse lives, the state's allocator
// keeps the largest block of 1 MiB or more that is freed, instead of giving
// it back, and resizes it for the next block of that size asked for. So the
// string of a large message takes the pages of the one that the collector
// step before it freed. What is still kept at the end goes back, and the
// state gets its own allocator again; every block stays that allocator's.
//
// Lives on the stack, around the making of one large message's string, so
// that no other allocation (a small message's least of all) pays for the
// detour. One made while another lives (by a finalizer that receives) keeps
// for itself and passes what it has left on to the outer one.
class LargeBlockReuse {
public:
    explicit LargeBlockReuse(lua_State* L) noexcept;
    LargeBlockReuse(const LargeBlockReuse&) = delete;
    LargeBlockReuse& operator=(const LargeBlockReuse&) = delete;
    ~LargeBlockReuse();

private:
    // The state's lua_Alloc meanwhile; `self` is the reuse.
    static void* allocate(void* self, void* block, std::size_t oldSize, std::size_t newSize) noexcept;
    void* resizeKept(std::size_t size) noexcept;
    void keep(void* block, std::size_t size) noexcept;
    void giveBackKept() noexcept;

    lua_State* state_;
    lua_Alloc allocator_ = nullptr;
    void* allocatorData_ = nullptr;
    void* kept_ = nullptr;
    std::size_t keptSize_ = 0;
};

} // namespace worker
