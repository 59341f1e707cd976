#include "load_failure.h"

#include "loader/load_script.h"

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace worker::run {
namespace {

struct CloseState {
    void operator()(lua_State* L) const noexcept { lua_close(L); }
};

struct Load {
    const char* path;
    int directory;
};

// Run in protected mode, so that memory running out on the way is a message
// too: raises the loader's message when the script does not load.
int load(lua_State* L)
{
    const auto* script = static_cast<const Load*>(lua_touserdata(L, 1));
    if (loadScript(L, script->path, script->directory) != 0) {
        return lua_error(L);
    }
    return 0;
}

// The loader's message for the script, in a state of its own.
std::optional<std::string> loadFailure(const char* path, int directory)
{
    const std::unique_ptr<lua_State, CloseState> state(luaL_newstate());
    if (!state) {
        return std::nullopt;
    }
    lua_State* L = state.get();
    Load script{path, directory};
    if (lua_cpcall(L, load, &script) == 0) {
        return std::nullopt;
    }
    // A failed load always leaves a text: the loader's, the compiler's, or
    // LuaJIT's out-of-memory message.
    size_t length = 0;
    const char* message = lua_tolstring(L, -1, &length);
    return std::string(message, length);
}

} // namespace

std::optional<std::string> whyScriptFailsToLoad(const std::string& path, const std::string& workingDirectory)
{
    if (workingDirectory.empty()) {
        return loadFailure(path.c_str(), AT_FDCWD);
    }
    const int directory = ::open(workingDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The worker ran there; a directory gone since leaves nothing to say.
    if (directory < 0) {
        return std::nullopt;
    }
    std::optional<std::string> why = loadFailure(path.c_str(), directory);
    ::close(directory);
    return why;
}

} // namespace worker::run
