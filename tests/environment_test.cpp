// What a script finds when it starts, and how its end becomes the status.

#include "support.h"

#include <gtest/gtest.h>

namespace worker::testing {
namespace {

// Runs short Lua scripts through runScript and compares each result with exitWith of the expected
// status. One table covers the ways a main chunk can end, the other what a script finds at its
// start. The second test does its checking inside Lua: a false assert raises an error, so the
// script no longer ends as Finished.
constexpr ExitStatus finished = ExitStatus::Finished;
constexpr ExitStatus runFailed = ExitStatus::RunFailed;

// Only an error that leaves the main chunk gives RunFailed: pcall keeps its error, while
// coroutine.wrap raises it again in the caller. Return values don't change the status, and the
// error value may be a table.
TEST(Running, HowTheMainChunkEndsGivesTheStatus)
{
    const struct {
        const char* source;
        ExitStatus status;
    } cases[] = {
        {"", finished},
        {"return 1, 'two', {}", finished},
        {"error('at top level')", runFailed},
        {"error({})", runFailed},
        {"pcall(error, 'caught')", finished},
        {"local t = nil; return t.field", runFailed},
        {"assert(select('#', ...) == 0 and arg == nil)", finished},
        {"coroutine.wrap(function() error('in a coroutine') end)()", runFailed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runScript(c.source), exitWith(c.status)) << c.source;
    }
}

// In Lua patterns '%?' is a literal question mark, so both search paths must hold a '?' template.
TEST(Environment, ScriptSeesTheStandardLibrariesAndOurFunctions)
{
    // Each line must hold in the script's fresh environment.
    const char* checks[] = {
        "for _, name in ipairs{'base', 'package', 'coroutine', 'string', 'os', 'math', 'table',"
        " 'debug', 'bit32', 'io', 'ffi', 'jit'} do assert(type(_G[name]) == 'table', name) end",
        "assert(base == _G and package.loaded.base == base)",
        "assert(package.loaded.coroutine == coroutine and type(coroutine.wrap) == 'function')",
        "assert(bit32 == bit and package.loaded.bit32 == bit32 and bit32.band(7, 3) == 3)",
        "assert(package.loaded.ffi == ffi and require('ffi') == ffi and ffi.sizeof('int32_t') == 4)",
        "assert(require('jit') == jit and package.loaded.jit == jit and jit.version:find('^LuaJIT'))",
        "for _, name in ipairs{'string', 'os', 'math', 'table', 'debug', 'io', 'package'} do"
        " assert(package.loaded[name] == _G[name], name) end",
        "local ok, e = pcall(require, 'nosuch') assert(not ok and e:find(\"^module 'nosuch' not found\"), e)",
        "assert(package.path:find('%?.lua') and package.cpath:find('%?.so'))",
        "for _, f in ipairs{receiveMessage, sendMessage, sleep, os.realClock} do"
        " assert(type(f) == 'function') end",
    };
    for (const char* check : checks) {
        // EXPECT_EQ lets the remaining checks run after a mismatch.
        EXPECT_EQ(runScript(check), exitWith(finished)) << check;
    }
}

} // namespace
} // namespace worker::testing
