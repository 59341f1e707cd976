#include "peers.h"

namespace worker::bench {

std::vector<Peer> peers()
{
    const std::string scripts = BENCH_SCRIPTS;
    // The minimal echo ends at the end of its input, which the start-up
    // measures close at once.
    const Command writevEcho{{MINIMAL_ECHO_BINARY}, {"writev"}};
    const Command splitEcho{{MINIMAL_ECHO_BINARY}, {"split"}};
    return {
        {"worker", {{WORKER_BINARY}, {scripts + "/echo.lua"}}, {{WORKER_BINARY}, {scripts + "/idle.lua"}}},
        {"C++ writev", writevEcho, writevEcho},
        {"C++ read/write", splitEcho, splitEcho},
        {"luajit ffi", {{LUAJIT_COMMAND, scripts + "/echo_ffi.lua"}, {}},
            {{LUAJIT_COMMAND, scripts + "/idle.lua"}, {}}},
    };
}

std::vector<Peer> confinementPeers()
{
    const std::string scripts = BENCH_SCRIPTS;
    parent::ProcessControls confined;
    confined.confinement = parent::Confinement::full();
    const std::vector<std::string> worker{WORKER_BINARY};
    return {
        {"worker, confined", {worker, {scripts + "/echo.lua"}, false, confined},
            {worker, {scripts + "/idle.lua"}, false, confined}},
        {"worker", {worker, {scripts + "/echo.lua"}}, {worker, {scripts + "/idle.lua"}}},
    };
}

std::vector<Peer> transportPeers(const std::vector<std::string>& sshClient)
{
    const std::string echo = BENCH_SCRIPTS "/echo.lua";
    std::vector<std::string> remote = sshClient;
    remote.insert(remote.end(), {WORKER_RUN_BINARY, "--far-end", "--grace=5000"});
    const Command throughSsh{remote, {echo}, true};
    const Command workerRun{{WORKER_RUN_BINARY, "--raw"}, {echo}, true};
    const Command worker{{WORKER_BINARY}, {echo}};
    return {
        {"worker-run --raw through ssh", throughSsh, throughSsh},
        {"worker-run --raw", workerRun, workerRun},
        {"worker", worker, worker},
    };
}

} // namespace worker::bench
