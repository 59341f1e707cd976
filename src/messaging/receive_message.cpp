#include "receive_message.h"

#include "channel/channel.h"
#include "large_block_reuse.h"

namespace worker {
namespace {

// LuaJIT's collector advances a step per allocation, whatever its size, so
// left alone it lets many large dead messages pile up before it frees them.
// From this size on, each message pays for a step in proportion to it; below
// it, the step would cost more than the copy (a 64 KiB echo ran 30 % slower).
constexpr std::size_t pacedSize = 1 << 20;

// Run in protected mode: makes the body, passed as a light userdata, a string.
int pushBody(lua_State* L)
{
    const auto* body = static_cast<const std::string_view*>(lua_touserdata(L, 1));
    lua_pushlstring(L, body->data(), body->size());
    return 1;
}

// Pays the collector step, then makes the body a string in protected mode;
// returns that call's status. The string takes the pages of a large block
// that the step frees, the last large message's string most often.
int stepAndPushBody(lua_State* L, const TakenFrame& frame)
{
    const LargeBlockReuse reuse(L);
    // Paid before the string exists, so that an error a finalizer raises in
    // the step leaves the frame to the next call.
    lua_gc(L, LUA_GCSTEP, static_cast<int>(frame.body().size() >> 10));
    std::string_view body = frame.body();
    lua_pushcfunction(L, pushBody);
    lua_pushlightuserdata(L, &body);
    return lua_pcall(L, 1, 1, 0);
}

// A large body is made a string in protected mode, which tells a string that
// memory cannot hold, dropped like a body its buffer cannot hold, from any
// other error, a finalizer's say, after which the frame is kept.
void pushLarge(lua_State* L, TakenFrame& frame)
{
    const int status = stepAndPushBody(L, frame);
    if (status == LUA_ERRMEM) {
        frame.discard();
    }
    if (status != 0) {
        lua_error(L);
    }
}

} // namespace

Pushed receiveMessage(lua_State* L)
{
    Channel& channel = Channel::current();
    TakenFrame frame = channel.receive();
    if (!frame) {
        lua_pushnil(L);
        if (channel.atEnd()) {
            lua_pushliteral(L, "closed");
            return {2};
        }
        return {1};
    }
    // Making the string can run a finalizer that receives too, or raise: the
    // frame stays ours until the string is on the stack, and an error hands
    // it back to the reader for the next call.
    if (frame.body().size() < pacedSize) {
        lua_pushlstring(L, frame.body().data(), frame.body().size());
    } else {
        pushLarge(L, frame);
    }
    frame.delivered();
    return {1};
}

} // namespace worker
