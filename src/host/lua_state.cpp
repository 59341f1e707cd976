#include "lua_state.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace worker {
namespace {

// LuaJIT takes the wrapper as a light userdata, which a function pointer
// becomes only by copying its bits.
void* wrapperAddress()
{
    int (*wrapper)(lua_State*, lua_CFunction) = &trampoline;
    static_assert(sizeof wrapper == sizeof(void*));
    void* address = nullptr;
    std::memcpy(&address, &wrapper, sizeof address);
    return address;
}

int panic(lua_State* L)
{
    std::string message = "lua: error: ";
    const int type = lua_type(L, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        message.append(text, length);
    } else {
        message += "An unexpected error occurred and panic has been invoked";
    }
    lua_settop(L, 0);
    throw LuaPanic(message);
}

} // namespace

LuaState::LuaState()
    : state_(luaL_newstate())
{
    if (!state_) {
        throw std::bad_alloc();
    }
    lua_State* L = state_.get();
    lua_atpanic(L, panic);
    // LuaJIT takes the wrapper's address from the top of the stack.
    lua_pushlightuserdata(L, wrapperAddress());
    luaJIT_setmode(L, -1, LUAJIT_MODE_WRAPCFUNC | LUAJIT_MODE_ON);
    lua_pop(L, 1);
}

int trampoline(lua_State* L, lua_CFunction function)
{
    // Each handler only pushes the text; the exception is released when the
    // handler ends, before lua_error unwinds past this frame.
    try {
        return function(L);
    } catch (const char* text) {
        lua_pushstring(L, text);
    } catch (const std::string& text) {
        lua_pushlstring(L, text.data(), text.size());
    } catch (const std::exception& error) {
        lua_pushstring(L, error.what());
    } catch (...) {
        // A Lua error is a foreign exception with no current_exception():
        // it must keep unwinding to its own catch frame.
        if (!std::current_exception()) {
            throw;
        }
        lua_pushliteral(L, "caught (...)");
    }
    return lua_error(L);
}

} // namespace worker
