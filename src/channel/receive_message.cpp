#include "receive_message.h"

#include "descriptors.h"
#include "frame_reader.h"

namespace worker {

Pushed receiveMessage(lua_State* L)
{
    // One reader for the one inbound pipe, holding a partial frame between
    // calls.
    static FrameReader reader;
    const auto message = reader.read(readFd);
    if (message) {
        lua_pushlstring(L, message->data(), message->size());
    } else {
        lua_pushnil(L);
    }
    return {};
}

} // namespace worker
