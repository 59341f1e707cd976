#pragma once

#include <lua.hpp>

namespace worker {

// Opens the standard libraries, LuaJIT's bit, ffi and jit among them.
void openLibraries(lua_State* L);

} // namespace worker
