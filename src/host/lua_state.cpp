#include "lua_state.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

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

// Where the trampoline's handler leaves the exception for the line after
// it. Taken at once, before anything can call the trampoline again.
std::exception_ptr caught;

// Raises the exception's text as a Lua error. The text is copied out while
// the exception is handled, and pushed only once the handler has ended and
// the exception is released: pushing can run a finalizer, and a Lua error
// raised there while a C++ exception is being handled ends the process.
// In the trampoline's handler: keeps the exception for raiseCaught, or
// says that it is a Lua error, which has no current_exception().
[[gnu::noinline, gnu::cold]] bool keepCaught() noexcept
{
    caught = std::current_exception();
    return caught != nullptr;
}

[[gnu::noinline, gnu::cold]] int raiseCaught(lua_State* L)
{
    std::exception_ptr exception = std::exchange(caught, nullptr);
    std::string text;
    try {
        try {
            std::rethrow_exception(exception);
        } catch (const char* thrown) {
            text = thrown;
        } catch (const std::string& thrown) {
            text = thrown;
        } catch (const std::exception& error) {
            text = error.what();
        } catch (...) {
            text = "caught (...)";
        }
    } catch (const std::bad_alloc&) {
        // No memory to copy the text into: this one fits in the string.
        text = "std::bad_alloc";
    }
    exception = nullptr;
    lua_pushlstring(L, text.data(), text.size());
    return lua_error(L);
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
    try {
        return function(L);
    } catch (...) {
        // A Lua error must keep unwinding to its own catch frame.
        if (!keepCaught()) {
            throw;
        }
    }
    return raiseCaught(L);
}

} // namespace worker
