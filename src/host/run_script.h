#pragma once

#include <lua.hpp>

namespace worker {

// Calls the loaded chunk in protected mode; returns the call status.
int runScript(lua_State* L);

} // namespace worker
