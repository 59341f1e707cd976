#pragma once

#include <fcntl.h>
#include <lua.hpp>

namespace worker {

// Compiles the script file into a function on top of the stack, or leaves an
// error message there: "cannot open PATH: " or "cannot read PATH: " and the
// system's text, or the compiler's "PATH:LINE: ...". Accepts source text and
// LuaJIT bytecode, either one behind an optional UTF-8 byte-order mark and a
// "#" first line. A relative path is taken from `directory`, a descriptor of
// an open directory, or by default from the working directory; the chunk
// name ("@PATH") and the messages keep the path as given. Returns the load
// status (0 when the chunk is ready). The worker drops the message, since it
// prints nothing; worker-run, which loads a script that failed in the worker
// again, shows it.
int loadScript(lua_State* L, const char* path, int directory = AT_FDCWD);

} // namespace worker
