#pragma once

#include <lua.hpp>

#include <memory>
#include <stdexcept>

namespace worker {

// An error raised outside any protected call. Nothing catches it: the run
// ends through the runtime's uncaught-exception path.
class LuaPanic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owns the one LuaJIT state of the process. Creating it installs the panic
// handler and routes every native function call through `trampoline`;
// destroying it closes the state.
class LuaState {
public:
    LuaState();

    lua_State* get() const noexcept { return state_.get(); }

private:
    struct Close {
        void operator()(lua_State* L) const noexcept { lua_close(L); }
    };
    std::unique_ptr<lua_State, Close> state_;
};

// Runs a native function and turns an exception that leaves it into a Lua
// error whose value is the exception's text. Lua's own errors pass through.
int trampoline(lua_State* L, lua_CFunction function);

} // namespace worker
