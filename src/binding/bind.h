#pragma once

// Binds plain C++ functions into Lua as C functions. A call takes the
// declared arguments from the stack by position, with Lua's own lenient
// conversions:
//
//   std::string_view  lua_tolstring; anything that is not a string or a
//                     number, or a missing argument, is the empty string
//   std::uint32_t     lua_tonumber, rounded half away from zero, saturated
//                     to [0, 4294967295]; NaN is 0
//   lua_State*        the calling thread; takes no stack position
//
// Extra arguments are ignored. The call returns nothing for void, a number
// for double, and for `Pushed` the values that the function left on top of
// the stack. Lua keeps only those results when the call returns, so the
// rest of the stack is left for it to drop.

#include <lua.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace worker {

// Returned by a function that pushed its results itself: how many.
struct Pushed {
    int count = 1;
};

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

template <auto Function, typename R, typename... Args>
int callWith(lua_State* L, R (*)(Args...))
{
    auto args = arguments<Args...>(L, std::index_sequence_for<Args...>{});
    if constexpr (std::is_void_v<R>) {
        std::apply(Function, args);
        return 0;
    } else if constexpr (std::is_same_v<R, Pushed>) {
        return std::apply(Function, args).count;
    } else {
        static_assert(std::is_same_v<R, double>, "unsupported result type");
        lua_pushnumber(L, std::apply(Function, args));
        return 1;
    }
}

template <auto Function>
int call(lua_State* L)
{
    return callWith<Function>(L, Function);
}

} // namespace bind_detail

// `Function` as a Lua C function. The function is bound at compile time, so
// a call costs no look-up of its address.
template <auto Function>
constexpr lua_CFunction native = &bind_detail::call<Function>;

} // namespace worker
