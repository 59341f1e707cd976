#pragma once

// Binds plain C++ functions into Lua. Each bound function is a C closure
// whose upvalue holds the function's address; a call takes the declared
// arguments from the stack by position, with Lua's own lenient conversions:
//
//   std::string_view  lua_tolstring; anything that is not a string or a
//                     number, or a missing argument, is the empty string
//   std::uint32_t     lua_tonumber, rounded half away from zero, saturated
//                     to [0, 4294967295]; NaN is 0
//   lua_State*        the calling thread; takes no stack position
//
// Extra arguments are ignored. The result replaces the whole stack: nothing
// for void, a number for double, and for `Pushed` the one value that the
// function left on top of the stack.

#include <lua.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace worker {

// Returned by a function that pushed its single result itself.
struct Pushed {};

inline std::uint32_t toUint32(double value)
{
    // Saturate rather than wrap: -1 must not become a 49-day sleep.
    if (!(value >= 0.0)) {
        return 0;
    }
    if (value >= 4294967295.0) {
        return UINT32_MAX;
    }
    return static_cast<std::uint32_t>(std::llround(value));
}

namespace bind_detail {

template <typename T>
T argument(lua_State* L, int index);

template <>
inline std::string_view argument<std::string_view>(lua_State* L, int index)
{
    size_t length = 0;
    const char* bytes = lua_tolstring(L, index, &length);
    return bytes ? std::string_view(bytes, length) : std::string_view();
}

template <>
inline std::uint32_t argument<std::uint32_t>(lua_State* L, int index)
{
    return toUint32(lua_tonumber(L, index));
}

template <>
inline lua_State* argument<lua_State*>(lua_State* L, int /*index*/)
{
    return L;
}

// Stack position of parameter `i`: the calling state takes none.
template <typename... Args>
constexpr int stackPosition(std::size_t i)
{
    constexpr std::array<bool, sizeof...(Args)> onStack{!std::is_same_v<Args, lua_State*>...};
    int position = 1;
    for (std::size_t k = 0; k < i; ++k) {
        position += onStack[k] ? 1 : 0;
    }
    return position;
}

template <typename... Args, std::size_t... I>
std::tuple<Args...> arguments([[maybe_unused]] lua_State* L, std::index_sequence<I...> /*unused*/)
{
    return std::tuple<Args...>{argument<Args>(L, stackPosition<Args...>(I))...};
}

template <typename Function>
void* address(Function* function)
{
    static_assert(sizeof(function) == sizeof(void*));
    void* result = nullptr;
    std::memcpy(&result, &function, sizeof result);
    return result;
}

template <typename R, typename... Args>
int call(lua_State* L)
{
    using Function = R (*)(Args...);
    Function function = nullptr;
    void* stored = lua_touserdata(L, lua_upvalueindex(1));
    std::memcpy(&function, &stored, sizeof function);

    auto args = arguments<Args...>(L, std::index_sequence_for<Args...>{});
    if constexpr (std::is_void_v<R>) {
        std::apply(function, args);
        lua_settop(L, 0);
        return 0;
    } else if constexpr (std::is_same_v<R, Pushed>) {
        std::apply(function, args);
        lua_insert(L, 1);
        lua_settop(L, 1);
        return 1;
    } else {
        static_assert(std::is_same_v<R, double>, "unsupported result type");
        const double result = std::apply(function, args);
        lua_settop(L, 0);
        lua_pushnumber(L, result);
        return 1;
    }
}

} // namespace bind_detail

// A native function ready to be pushed as a Lua closure.
struct NativeFunction {
    lua_CFunction call;
    void* address;
};

template <typename R, typename... Args>
NativeFunction native(R (*function)(Args...))
{
    return {&bind_detail::call<R, Args...>, bind_detail::address(function)};
}

inline void pushFunction(lua_State* L, const NativeFunction& function)
{
    lua_pushlightuserdata(L, function.address);
    lua_pushcclosure(L, function.call, 1);
}

} // namespace worker
