// LargeBlockReuse in-process, on an allocator of the test's own under the
// state's, which sees which large blocks are made, resized and freed.

#include "host/lua_state.h"
#include "messaging/large_block_reuse.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace worker {
namespace {

constexpr std::size_t mebibyte = 1 << 20;

// One call that reached the allocator below, with a block of 256 KiB or more
// on either side.
struct Call {
    void* block;
    std::size_t oldSize;
    std::size_t newSize;
    void* result;
};

// Put between the state and its own allocator while it lives. Large blocks
// may take up to `budget` bytes at a time; resizing one needs room for both
// sizes at once, as a copy does.
class AllocatorBelow {
public:
    explicit AllocatorBelow(lua_State* L)
        : state_(L)
    {
        allocator_ = lua_getallocf(L, &allocatorData_);
        lua_setallocf(L, allocate, this);
    }
    AllocatorBelow(const AllocatorBelow&) = delete;
    AllocatorBelow& operator=(const AllocatorBelow&) = delete;
    ~AllocatorBelow() { lua_setallocf(state_, allocator_, allocatorData_); }

    bool isInstalled() const
    {
        void* data = nullptr;
        return lua_getallocf(state_, &data) == allocate && data == this;
    }

    // Whether `block` was freed here since call number `since`: an address
    // freed earlier may be another block's now.
    bool freed(void* block, std::size_t since) const
    {
        for (std::size_t i = since; i < calls.size(); ++i) {
            if (calls[i].block == block && calls[i].newSize == 0) {
                return true;
            }
        }
        return false;
    }

    std::vector<Call> calls;
    std::size_t budget = std::numeric_limits<std::size_t>::max();

private:
    static constexpr std::size_t large = 256 << 10;

    static void* allocate(void* self, void* block, std::size_t oldSize, std::size_t newSize) noexcept
    {
        auto& below = *static_cast<AllocatorBelow*>(self);
        const bool isLarge = oldSize >= large || newSize >= large;
        // The bytes of a block being resized still count.
        if (isLarge && newSize > 0 && below.largeBytes_ + newSize > below.budget) {
            below.calls.push_back({block, oldSize, newSize, nullptr});
            return nullptr;
        }
        void* result = below.allocator_(below.allocatorData_, block, oldSize, newSize);
        if (isLarge) {
            below.calls.push_back({block, oldSize, newSize, result});
            if (result || newSize == 0) {
                below.largeBytes_ -= block && oldSize >= large ? oldSize : 0;
                below.largeBytes_ += newSize >= large ? newSize : 0;
            }
        }
        return result;
    }

    lua_State* state_;
    lua_Alloc allocator_ = nullptr;
    void* allocatorData_ = nullptr;
    std::size_t largeBytes_ = 0;
};

// Run in protected mode: pushes a string of the size and byte given.
int pushFilled(lua_State* L)
{
    const auto size = static_cast<std::size_t>(lua_tointeger(L, 1));
    const std::string bytes(size, lua_tostring(L, 2)[0]);
    lua_pushlstring(L, bytes.data(), bytes.size());
    return 1;
}

class LargeBlockReuseTest : public ::testing::Test {
protected:
    // Makes a string of `size` bytes of `fill` on the stack, in protected
    // mode; returns the status, the string or the error on top.
    int push(std::size_t size, char fill)
    {
        lua_pushcfunction(L, pushFilled);
        lua_pushinteger(L, static_cast<lua_Integer>(size));
        const char text[] = {fill, '\0'};
        lua_pushstring(L, text);
        return lua_pcall(L, 2, 1, 0);
    }

    // The block a string of `size` bytes just made was made in: the last
    // large block the allocator below made or resized.
    void* lastBlock() const { return below.calls.back().result; }

    // Makes a string of `size` bytes and drops it, then collects it. Returns
    // the block it was in.
    void* makeAndFree(std::size_t size)
    {
        EXPECT_EQ(push(size, 'f'), 0);
        void* block = lastBlock();
        lua_pop(L, 1);
        lua_gc(L, LUA_GCCOLLECT, 0);
        return block;
    }

    bool holds(std::size_t size, char fill) const
    {
        std::size_t length = 0;
        const char* bytes = lua_tolstring(L, -1, &length);
        return bytes && std::string(bytes, length) == std::string(size, fill);
    }

    LuaState state;
    lua_State* L = state.get();
    AllocatorBelow below{L};
};

TEST_F(LargeBlockReuseTest, AFreedLargeBlockIsResizedForTheNextLargeOne)
{
    const struct {
        std::size_t freed;
        std::size_t next;
    } cases[] = {{16 * mebibyte, 16 * mebibyte}, {16 * mebibyte, 2 * mebibyte}, {2 * mebibyte, 16 * mebibyte}};
    for (const auto& c : cases) {
        const std::string sizes = std::to_string(c.freed) + " then " + std::to_string(c.next);
        {
            const LargeBlockReuse reuse(L);
            const std::size_t start = below.calls.size();
            void* const freed = makeAndFree(c.freed);
            EXPECT_FALSE(below.freed(freed, start)) << sizes;
            ASSERT_EQ(push(c.next, 'n'), 0) << sizes;
            const Call& made = below.calls.back();
            EXPECT_EQ(made.block, freed) << sizes << ": the next string takes the freed block";
            EXPECT_GE(made.newSize, c.next) << sizes;
            EXPECT_TRUE(holds(c.next, 'n')) << sizes;
        }
        lua_pop(L, 1);
        lua_gc(L, LUA_GCCOLLECT, 0);
    }
}

TEST_F(LargeBlockReuseTest, KeepsOnlyTheLargestBlockOfAMebibyteOrMoreUntilItEnds)
{
    const std::size_t sizes[] = {mebibyte / 2, 2 * mebibyte, 4 * mebibyte, 3 * mebibyte};
    std::vector<void*> blocks;
    for (const std::size_t size : sizes) {
        ASSERT_EQ(push(size, 'k'), 0);
        blocks.push_back(lastBlock());
    }
    void* const largest = blocks[2];
    std::size_t callsAtEnd = 0;
    {
        const LargeBlockReuse reuse(L);
        EXPECT_FALSE(below.isInstalled());
        lua_pop(L, static_cast<int>(blocks.size()));
        lua_gc(L, LUA_GCCOLLECT, 0);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(below.freed(blocks[i], 0), blocks[i] != largest) << "the block of " << sizes[i] << " bytes";
        }
        callsAtEnd = below.calls.size();
    }
    EXPECT_TRUE(below.freed(largest, callsAtEnd)) << "given back at the end";
    EXPECT_TRUE(below.isInstalled()) << "the state's allocator is its own again";
}

TEST_F(LargeBlockReuseTest, ShortOfMemoryItGivesBackWhatItKeepsAndTriesAgain)
{
    const LargeBlockReuse reuse(L);
    below.budget = 10 * mebibyte;
    void* const kept = makeAndFree(4 * mebibyte);
    const std::size_t before = below.calls.size();
    // Neither resizing the kept block nor a new one fits beside it.
    ASSERT_EQ(push(8 * mebibyte, 'n'), 0) << lua_tostring(L, -1);
    EXPECT_TRUE(holds(8 * mebibyte, 'n'));
    EXPECT_TRUE(below.freed(kept, before));
}

TEST_F(LargeBlockReuseTest, OneMadeWhileAnotherLivesPassesWhatItKeepsToTheOuterOne)
{
    const LargeBlockReuse outer(L);
    void* kept = nullptr;
    {
        const LargeBlockReuse inner(L);
        kept = makeAndFree(4 * mebibyte);
    }
    EXPECT_FALSE(below.freed(kept, 0)) << "kept by the outer one";
    ASSERT_EQ(push(4 * mebibyte, 'n'), 0);
    EXPECT_EQ(below.calls.back().block, kept);
}

} // namespace
} // namespace worker
