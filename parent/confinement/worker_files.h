#pragma once

#include <optional>
#include <string>
#include <vector>

namespace worker::parent {

// What a confined worker reads besides its script, the same for the Landlock
// and the box layers: the dynamic loader's cache and the system's library
// directories (the worker's libraries, and those a script's ffi.load finds),
// the directories of LuaJIT's module search path (its defaults and those of
// LUA_PATH and LUA_CPATH in `environment`, the parent's when not given), and
// the local time zone, for os.date. Those missing on a system are for the
// caller to skip.
std::vector<std::string> workerReadPaths(const std::optional<std::vector<std::string>>& environment);

// The program loader a dynamically linked program names (PT_INTERP): the
// kernel opens it for execution too. Empty for anything else.
std::string elfInterpreter(const std::string& program, int baseDir);

} // namespace worker::parent
