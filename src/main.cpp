// worker <readFd> <writeFd> <scriptPath>
//
// Runs one Lua script for the parent that started it; the exit status says
// how the run went. The worker itself prints nothing.

#include "channel/descriptors.h"
#include "exit_status.h"
#include "host/libraries.h"
#include "host/lua_state.h"
#include "host/script_functions.h"
#include "host/script.h"

namespace {

int exitWith(worker::ExitStatus status)
{
    return static_cast<int>(status);
}

} // namespace

// No catch-all here: an error outside protected mode must reach the panic
// handler, and whatever that throws ends the process.
int main(int argc, char* argv[])
{
    using worker::ExitStatus;
    if (argc < 4) {
        return exitWith(ExitStatus::TooFewArguments);
    }
    worker::readFd = worker::parseDescriptor(argv[1]);
    worker::writeFd = worker::parseDescriptor(argv[2]);

    worker::LuaState state;
    lua_State* L = state.get();
    worker::openLibraries(L);
    worker::registerScriptFunctions(L);

    if (worker::loadScript(L, argv[3]) != 0) {
        return exitWith(ExitStatus::LoadFailed);
    }
    // A yield status cannot come from a top-level call; it counts as done.
    const int status = worker::runScript(L);
    return exitWith(status == 0 || status == LUA_YIELD ? ExitStatus::Finished : ExitStatus::RunFailed);
}
