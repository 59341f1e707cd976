/*
 * Gives scripts four native functions by walking an array built anew on each call, whose rows pair
 * a wrapped function with its name and place. Call it after the libraries are open: a row with a
 * library adds a field to that existing table, and the others become globals.
 */
#include "script_functions.h"

#include "bind.h"
#include "channel/receive_message.h"
#include "channel/send_message.h"
#include "timing/real_clock.h"
#include "timing/sleep.h"

#include <array>

namespace worker {
namespace {

struct ScriptFunction {
    const char* library; // table held by this global, or null for a global
    const char* name;
    NativeFunction function;
};

} // namespace

void registerScriptFunctions(lua_State* L)
{
    // Registered in this order.
    const std::array scriptFunctions{
        ScriptFunction{"os", "realClock", native(realClock)},
        ScriptFunction{nullptr, "receiveMessage", native(receiveMessage)},
        ScriptFunction{nullptr, "sendMessage", native(sendMessage)},
        ScriptFunction{nullptr, "sleep", native(sleep)},
    };

    for (const ScriptFunction& entry : scriptFunctions) {
        if (entry.library) {
            lua_getglobal(L, entry.library);
            pushFunction(L, entry.function);
            lua_setfield(L, -2, entry.name);
            // The field assignment took only the function, so the library table is still there to
            // pop.
            lua_pop(L, 1);
        } else {
            pushFunction(L, entry.function);
            lua_setglobal(L, entry.name);
        }
    }
}

} // namespace worker
