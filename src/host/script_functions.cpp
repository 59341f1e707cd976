/*
 * Puts four native functions where scripts find them, following a constant table whose rows each
 * name a function and its place, a global or a field of a library table. The libraries must be
 * open first, because the loop looks their tables up and doesn't create them.
 */
#include "script_functions.h"

#include "binding/bind.h"
#include "messaging/receive_message.h"
#include "messaging/send_message.h"
#include "timing/real_clock.h"
#include "timing/sleep.h"

namespace worker {
namespace {

struct ScriptFunction {
    const char* library; // table held by this global, or null for a global
    const char* name;
    lua_CFunction function;
};

// Registered in this order.
constexpr ScriptFunction scriptFunctions[] = {
    {"os", "realClock", native<realClock>},
    {nullptr, "receiveMessage", native<receiveMessage>},
    {nullptr, "sendMessage", native<sendMessage>},
    {nullptr, "sleep", native<sleep>},
};

} // namespace

void registerScriptFunctions(lua_State* L)
{
    for (const ScriptFunction& entry : scriptFunctions) {
        if (entry.library) {
            lua_getglobal(L, entry.library);
            lua_pushcfunction(L, entry.function);
            // The table lies at -2, under the function; this pops the function, and the next line
            // the table.
            lua_setfield(L, -2, entry.name);
            lua_pop(L, 1);
        } else {
            lua_pushcfunction(L, entry.function);
            lua_setglobal(L, entry.name);
        }
    }
}

} // namespace worker
