#include "load_failure.h"

#include "host/lua_state.h"
#include "host/script.h"

namespace worker::run {

std::optional<std::string> whyScriptFailsToLoad(const std::string& path)
{
    const LuaState state;
    lua_State* L = state.get();
    if (loadScript(L, path.c_str()) == 0) {
        return std::nullopt;
    }
    // A failed load always leaves a text: the loader's, the compiler's, or
    // LuaJIT's out-of-memory message.
    size_t length = 0;
    const char* message = lua_tolstring(L, -1, &length);
    return std::string(message, length);
}

} // namespace worker::run
