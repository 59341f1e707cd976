/*
 * Replaces the chunk on the stack with all its results, or one error value.
 */
#include "run_script.h"

namespace worker {

int runScript(lua_State* L)
{
    return lua_pcall(L, 0, LUA_MULTRET, 0);
}

} // namespace worker
