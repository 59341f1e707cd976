#include "peers.h"

#include "remote/link_beat.h"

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
    // The far end as a pool starts it (its word that it is up, and beats
    // in silences) beside the same relay without them.
    std::vector<std::string> farEnd = sshClient;
    farEnd.insert(farEnd.end(), {WORKER_RUN_BINARY, "--far-end", "--grace=5000", "--heartbeat=1000", "--"});
    const Command farEndThroughSsh{farEnd, {echo}, true, {}, parent::beatBytes().size()};
    std::vector<std::string> raw = sshClient;
    raw.insert(raw.end(), {WORKER_RUN_BINARY, "--raw", "--grace=5000"});
    const Command rawThroughSsh{raw, {echo}, true};
    const Command workerRun{{WORKER_RUN_BINARY, "--raw"}, {echo}, true};
    const Command worker{{WORKER_BINARY}, {echo}};
    return {
        {"worker-run --far-end --heartbeat through ssh", farEndThroughSsh, farEndThroughSsh},
        {"worker-run --raw --grace through ssh", rawThroughSsh, rawThroughSsh},
        {"worker-run --raw", workerRun, workerRun},
        {"worker", worker, worker},
    };
}

} // namespace worker::bench
