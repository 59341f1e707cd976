#pragma once

#include <lua.hpp>

namespace worker {

// Compiles the script file into a function on top of the stack, or leaves an
// error message there. Accepts source text and LuaJIT bytecode, either one
// behind an optional UTF-8 byte-order mark and a "#" first line. Returns the
// load status (0 when the chunk is ready).
int loadScript(lua_State* L, const char* path);

// Calls the loaded chunk in protected mode; returns the call status.
int runScript(lua_State* L);

} // namespace worker
