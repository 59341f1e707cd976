#pragma once

#include <lua.hpp>

namespace worker {

// Compiles the script file into a function on top of the stack, or leaves an
// error message there: "cannot open PATH: " or "cannot read PATH: " and the
// system's text, or the compiler's "PATH:LINE: ...". Accepts source text and
// LuaJIT bytecode, either one behind an optional UTF-8 byte-order mark and a
// "#" first line. Returns the load status (0 when the chunk is ready). The
// worker drops the message, since it prints nothing; code that compiles a
// script the worker's way in-process can show it.
int loadScript(lua_State* L, const char* path);

// Calls the loaded chunk in protected mode; returns the call status.
int runScript(lua_State* L);

} // namespace worker
