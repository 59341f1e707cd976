#include "libraries.h"

namespace worker {
namespace {

struct Library {
    const char* name;
    lua_CFunction open;
    bool global;
};

// In this order: each row's module name, the loader that opens it, and
// whether it is also a global of that name.
constexpr Library libraries[] = {
    {"base", luaopen_base, true},
    {"package", luaopen_package, true},
    // LuaJIT keeps the coroutine functions in its base library: this row
    // finds "base" loaded and only sets the global again.
    {"base", luaopen_base, true},
    {"string", luaopen_string, true},
    {"os", luaopen_os, true},
    {"math", luaopen_math, true},
    {"table", luaopen_table, true},
    {"debug", luaopen_debug, true},
    // LuaJIT's bit library, under the name of Lua 5.2's.
    {"bit32", luaopen_bit, true},
    {"io", luaopen_io, true},
    {"ffi", luaopen_ffi, true},
    // The loader sets the global "jit" itself, to the table it registers.
    {"jit", luaopen_jit, true},
};

// Loads one library the way luaL_requiref does: unless the module is in
// package.loaded already, calls `open` with the module name and stores its
// first result there, and optionally as a global too. A loader that has
// registered a module under its own name (jit returns its version string
// instead) keeps what it registered.
void requireLibrary(lua_State* L, const char* name, lua_CFunction open, bool global)
{
    luaL_findtable(L, LUA_REGISTRYINDEX, "_LOADED", 16); // loaded
    lua_getfield(L, -1, name);                           // loaded, module
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        // Through lua_call, so the loader runs as a proper Lua C function.
        lua_pushcfunction(L, open);
        lua_pushstring(L, name);
        lua_call(L, 1, 1);         // loaded, result
        lua_getfield(L, -2, name); // loaded, result, registered
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            lua_pushvalue(L, -1);
            lua_setfield(L, -3, name);
        } else {
            lua_remove(L, -2);
        }
    }
    if (global) {
        lua_pushvalue(L, -1);
        lua_setglobal(L, name);
    }
    lua_pop(L, 2);
}

} // namespace

void openLibraries(lua_State* L)
{
    for (const Library& library : libraries) {
        requireLibrary(L, library.name, library.open, library.global);
    }
}

} // namespace worker
