// The binding layer in-process: argument conversions, results, the
// trampoline's translation of exceptions, and the panic handler.

#include "binding/bind.h"
#include "host/libraries.h"
#include "host/lua_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace worker {
namespace {

struct Case {
    double value;
    std::uint32_t expected;
};

// The halves tell this rounding from round-half-to-even, which would make 2.5 a 2, not 3.
// Out-of-range input is clamped, not wrapped: 4294967296 gives 4294967295, while negatives and NaN
// give 0.
TEST(ToUint32, RoundsHalfAwayFromZeroAndSaturates)
{
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0, 0},
        {0.4, 0},
        {0.5, 1},
        {1.5, 2},
        {2.5, 3},
        {250, 250},
        {-0.4, 0},
        {-0.5, 0},
        {-1, 0},
        {-inf, 0},
        {std::nan(""), 0},
        {4294967294.4, 4294967294u},
        {4294967294.5, 4294967295u},
        {4294967295, 4294967295u},
        {4294967296, 4294967295u},
        {1e300, 4294967295u},
        {inf, 4294967295u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toUint32(c.value), c.expected) << "for " << c.value;
    }
}

// A state with the base library and a script's view of bound test functions.
class Binding : public ::testing::Test {
protected:
    void SetUp() override
    {
        openLibraries(L);
    }

    void bind(const char* name, lua_CFunction function)
    {
        lua_pushcfunction(L, function);
        lua_setglobal(L, name);
    }

    // Runs `source`; returns what it returned as a string, or the error text.
    std::string run(const char* source)
    {
        // A failed compile and a failed call both leave their error value on top of the stack, so
        // one branch reads either.
        if (luaL_loadstring(L, source) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            return std::string("error: ") + lua_tostring(L, -1);
        }
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        // The explicit length keeps zero bytes in the result. A value that is neither string nor
        // number has no text and shows as its type, so a chunk that returns nothing gives "(nil)":
        // the call asks for one result and Lua fills it in.
        std::string result = text ? std::string(text, length) : std::string("(") + luaL_typename(L, -1) + ")";
        lua_pop(L, 1);
        return result;
    }

    // Must stay above L, whose initializer reads it: members are initialized in the order of
    // declaration.
    LuaState state;
    lua_State* L = state.get();
};

std::string seenText;
void takeText(std::string_view text)
{
    seenText = std::string(text);
}

std::uint32_t seenCount;
void takeCount(std::uint32_t count)
{
    seenCount = count;
}

// Numbers turn into their text, and values without text, or a missing argument, arrive as an empty
// view. Extra arguments are ignored.
TEST_F(Binding, ByteStringArgumentsFollowLuaToLString)
{
    bind("f", native<takeText>);
    const struct {
        const char* call;
        std::string expected;
    } cases[] = {
        {"f('abc')", "abc"},
        {"f('a\\0b')", std::string("a\0b", 3)},
        {"f(12)", "12"},
        {"f(0.5)", "0.5"},
        {"f()", ""},
        {"f(nil)", ""},
        {"f({})", ""},
        {"f(true)", ""},
        {"f('first', 'second')", "first"},
    };
    for (const auto& c : cases) {
        // Without this marker, a case that expects empty text could pass though the function was
        // never reached.
        seenText = "unset";
        // The chunk has no return statement, so success reads "(nil)"; a raised error would read
        // "error: ...".
        EXPECT_EQ(run(c.call), "(nil)") << c.call;
        EXPECT_EQ(seenText, c.expected) << c.call;
    }
}

// Strings convert as Lua converts them, so ' 0x10 ' with its spaces is 16, and text that is no
// number is 0. The result is then rounded and clamped: 0.5 becomes 1 and 2^32 becomes 4294967295.
TEST_F(Binding, UnsignedArgumentsFollowLuaToNumber)
{
    bind("f", native<takeCount>);
    const struct {
        const char* call;
        std::uint32_t expected;
    } cases[] = {
        {"f(7)", 7},          {"f('250')", 250},      {"f(' 0x10 ')", 16}, {"f('abc')", 0},
        {"f()", 0},           {"f(nil)", 0},          {"f({})", 0},        {"f(0.5)", 1},
        {"f(-1)", 0},         {"f(0/0)", 0},          {"f(2^32)", 4294967295u},
        {"f(math.huge)", 4294967295u}, {"f(3, 4)", 3},
    };
    for (const auto& c : cases) {
        // No case expects this number, so a call that leaves it untouched fails.
        seenCount = 12345;
        run(c.call);
        EXPECT_EQ(seenCount, c.expected) << c.call;
    }
}

lua_State* seenState;
// Any arguments are still on the stack below the pushed string, and must not be returned along
// with it.
Pushed pushCallingState(lua_State* L)
{
    seenState = L;
    lua_pushliteral(L, "pushed");
    return {};
}

double half()
{
    return 0.5;
}

// select('#', ...) counts results, which tells a function that returns nothing (0) from one that
// returns nil (1).
TEST_F(Binding, CallsReturnTheirOneResultOrNone)
{
    bind("nothing", native<takeText>);
    bind("number", native<half>);
    bind("value", native<pushCallingState>);
    EXPECT_EQ(run("return select('#', nothing('x', 'y'))"), "0");
    EXPECT_EQ(run("return select('#', number(1, 2, 3)) .. ' ' .. number()"), "1 0.5");
    EXPECT_EQ(run("return select('#', value(1, 2, 3)) .. ' ' .. value(1, 2)"), "1 pushed");
}

TEST_F(Binding, CallingStateIsTheCallingCoroutine)
{
    bind("value", native<pushCallingState>);
    // The coroutine is kept in a global, so that it can be fetched and compared after the chunk
    // has ended.
    ASSERT_EQ(run("co = coroutine.create(function() return value() end)"
                  " local ok, v = coroutine.resume(co) return v"),
              "pushed");
    lua_getglobal(L, "co");
    EXPECT_EQ(seenState, lua_tothread(L, -1));
    EXPECT_NE(seenState, L);
}

void throwRuntimeError(std::string_view)
{
    throw std::runtime_error("exact text");
}

void throwText(std::string_view)
{
    throw "thrown text";
}

// Unlike a thrown C string, this one has a length of its own, so its text can go on past a zero
// byte.
void throwString(std::string_view)
{
    throw std::string("thrown string\0with a zero byte", 29);
}

void throwNumber(std::string_view)
{
    throw 42;
}

// The flag is static, so it can be read after the object is gone; once set, it proves that
// unwinding ran the destructor.
struct Cleanup {
    ~Cleanup() { cleanedUp = true; }
    static inline bool cleanedUp = false;
};

// A Lua error raised under C++ frames: they unwind, and the error reaches
// the script unchanged rather than as an exception of ours.
int raiseLuaError(lua_State* L)
{
    Cleanup cleanup;
    // A table as the error value: e.tag can be read in the script only if the value was not turned
    // into text on the way.
    lua_newtable(L);
    lua_pushliteral(L, "own value");
    lua_setfield(L, -2, "tag");
    return lua_error(L);
}

// The text must come without a "file:line:" prefix, both under the script's own pcall and under
// the one in run. A thrown value with no text to take, such as a number, gives a fixed message.
TEST_F(Binding, ExceptionsBecomeLuaErrorsWithTheirTextAlone)
{
    bind("runtimeError", native<throwRuntimeError>);
    bind("text", native<throwText>);
    bind("thrownString", native<throwString>);
    bind("number", native<throwNumber>);
    EXPECT_EQ(run("local ok, e = pcall(runtimeError) return tostring(ok) .. ' ' .. e"), "false exact text");
    EXPECT_EQ(run("local ok, e = pcall(text) return e"), "thrown text");
    EXPECT_EQ(run("local ok, e = pcall(thrownString) return e"), std::string("thrown string\0with a zero byte", 29));
    EXPECT_EQ(run("local ok, e = pcall(number) return e"), "caught (...)");
    EXPECT_EQ(run("runtimeError()"), "error: exact text");
}

TEST_F(Binding, LuaErrorsPassThroughTheTrampolineUnchanged)
{
    lua_pushcfunction(L, raiseLuaError);
    lua_setglobal(L, "raise");
    // The flag is shared by all Cleanup objects, so it is cleared before the call that should set
    // it.
    Cleanup::cleanedUp = false;
    EXPECT_EQ(run("local ok, e = pcall(raise) return e.tag"), "own value");
    EXPECT_TRUE(Cleanup::cleanedUp);
    EXPECT_EQ(run("local ok, e = pcall(require, 'nosuch') return e:match('^[^\\n]*')"),
              "module 'nosuch' not found:");
    // Level 0 keeps error from adding a position, so the text can be compared whole.
    EXPECT_EQ(run("package.preload.broken = function() error('broken module', 0) end"
                  " local ok, e = pcall(require, 'broken') return e"),
              "broken module");
}

TEST_F(Binding, PanicEmptiesTheStackAndThrowsTheErrorText)
{
    // The handler can only be read by replacing it, so the next line puts it straight back.
    const lua_CFunction panic = lua_atpanic(L, nullptr);
    lua_atpanic(L, panic);
    ASSERT_NE(panic, nullptr);

    const struct {
        void (*push)(lua_State*);
        const char* expected;
    } cases[] = {
        {[](lua_State* S) { lua_pushliteral(S, "out of luck"); }, "lua: error: out of luck"},
        {[](lua_State* S) { lua_pushnumber(S, 42); }, "lua: error: 42"},
        {[](lua_State* S) { lua_newtable(S); },
         "lua: error: An unexpected error occurred and panic has been invoked"},
    };
    for (const auto& c : cases) {
        // A value under the error shows that the handler clears the whole stack, not just the
        // error.
        lua_pushliteral(L, "below");
        c.push(L);
        try {
            panic(L);
            ADD_FAILURE() << "the panic handler returned";
        } catch (const LuaPanic& error) {
            EXPECT_STREQ(error.what(), c.expected);
        }
        EXPECT_EQ(lua_gettop(L), 0);
    }
}

} // namespace
} // namespace worker
