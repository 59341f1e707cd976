#pragma once

#include <lua.hpp>

namespace worker {

// Adds the worker's own functions to the script's environment.
void registerScriptFunctions(lua_State* L);

} // namespace worker
