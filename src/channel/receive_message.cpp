#include "receive_message.h"

#include "descriptors.h"
#include "frame_reader.h"

namespace worker {
namespace {

// LuaJIT's collector advances a step per allocation, whatever its size, so
// left alone it lets many large dead messages pile up before it frees them.
// From this size on, each message pays for a step in proportion to it; below
// it, the step would cost more than the copy (a 64 KiB echo ran 30 % slower).
constexpr std::size_t largeMessage = 1 << 20;

} // namespace

Pushed receiveMessage(lua_State* L)
{
    // One reader for the one inbound pipe, holding a partial frame between
    // calls.
    static FrameReader reader;
    const auto message = reader.read(readFd);
    if (message) {
        lua_pushlstring(L, message->data(), message->size());
        if (message->size() >= largeMessage) {
            lua_gc(L, LUA_GCSTEP, static_cast<int>(message->size() >> 10));
        }
    } else {
        lua_pushnil(L);
    }
    return {};
}

} // namespace worker
