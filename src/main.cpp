// worker <readFd> <writeFd> <scriptPath>
//
// Runs one Lua script for the parent that started it; the exit status says
// how the run went. The worker itself prints nothing.

#include "channel/channel.h"
#include "host/command_line.h"
#include "host/libraries.h"
#include "host/lua_state.h"
#include "host/run_script.h"
#include "host/script_functions.h"
#include "loader/load_script.h"

#include <worker/exit_status.h>

#include <cstdlib>
#include <exception>

namespace {

int statusCode(worker::ExitStatus status)
{
    return static_cast<int>(status);
}

// What ends the process when set-up fails: the runtime's own handler would
// print the exception's name first.
[[noreturn]] void abortSilently() noexcept
{
    std::abort();
}

} // namespace

// No catch-all here: an error outside protected mode must reach the panic
// handler, and whatever that throws ends the process, without a word.
int main(int argc, char* argv[])
{
    using worker::ExitStatus;
    std::set_terminate(abortSilently);
    const auto arguments = worker::CommandLine::parse(argc, argv);
    if (!arguments) {
        return statusCode(ExitStatus::TooFewArguments);
    }
    // Declared first, so that it outlives the state and its finalizers.
    worker::Channel channel(arguments->readFd, arguments->writeFd);

    worker::LuaState state;
    lua_State* L = state.get();
    worker::openLibraries(L);
    worker::registerScriptFunctions(L);

    if (worker::loadScript(L, arguments->scriptPath) != 0) {
        return statusCode(ExitStatus::LoadFailed);
    }
    // A yield status cannot come from a top-level call; it counts as done.
    const int status = worker::runScript(L);
    return statusCode(status == 0 || status == LUA_YIELD ? ExitStatus::Finished : ExitStatus::RunFailed);
}
