// One hosts file with a line through the tests' sshd, whose remote shell
// reads the command as a command line, and a line through srun, which runs
// its words as they are: a script path that a shell would take for syntax,
// or worker-run for an option, reaches the remote worker-run byte for byte
// through both, and nothing but worker-run runs there.

#include "posix/deadline.h"
#include "processes.h"
#include "slurm_cluster.h"
#include "ssh_server.h"
#include "support.h"
#include "temporary_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <pwd.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace worker::testing {
namespace {

namespace fs = std::filesystem;

// Answers each request with the launcher that started it and the name of
// its worker's parent, which must be worker-run, after a pause that lets
// the other launcher's worker come up and take its share.
const char* const telling = R"(
ffi.cdef('int getppid(void);')
local comm = io.open('/proc/' .. ffi.C.getppid() .. '/comm')
local parent = comm:read('*l')
comm:close()
local launcher = os.getenv('SLURM_JOB_ID') and 'srun' or 'ssh'
while true do
  local m = receiveMessage()
  if m == nil then break end
  sleep(100)
  sendMessage(launcher .. ' ' .. parent .. ' ' .. m)
end
)";

// Every character a remote shell would read as syntax, a newline, and a
// leading '-' that worker-run would read as an option.
const std::string hostile = "-x a b'c\"d$(touch INJECTED1)e`touch INJECTED2`f;touch INJECTED3;g\nh";

// Files named INJECTED anywhere below `directory`.
std::set<std::string> injectedBelow(const fs::path& directory)
{
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.path().filename().string().starts_with("INJECTED")) {
            found.insert(entry.path().string());
        }
    }
    return found;
}

TEST(RemoteQuoting, AHostilePathReachesTheWorkerRunOfEveryLauncherByteForByte)
{
    // Declared first, so that it outlives the server and the cluster.
    OrphanReaper reaper;
    ssh::SshServer server;
    SlurmCluster cluster;
    TemporaryDirectory directory("worker-quoting");
    // Relative, so that it starts with '-': both launchers run it in the
    // directory (ssh through the line's own `cd`, srun in its own working
    // directory).
    const std::string script = hostile + "/-job.lua";
    fs::create_directory(directory.path() / hostile);
    std::ofstream(directory.path() / script) << telling;

    const std::string hosts = (directory.path() / "hosts").string();
    std::ofstream(hosts) << "1 " << wordsOf(server.client()) << " cd " << directory.path().string() << " &&\n"
                         << "1 " << wordsOf(cluster.launcher()) << "\n";
    std::string input;
    for (int i = 0; i < 30; ++i) {
        input += "r" + std::to_string(i) + "\n";
    }
    const CommandResult ran = runCommand({"/usr/bin/env", "-C", directory.path().string(), WORKER_RUN_BINARY,
                                             "--hosts=" + hosts, "--remote-worker-run=" WORKER_RUN_BINARY, "--", script},
        input, 60s);

    EXPECT_EQ(ran.exit, ExitResult::exited(0)) << ran.errors;
    std::istringstream replies(ran.output);
    std::set<std::string> launchers;
    int count = 0;
    for (std::string launcher, parent, request; replies >> launcher >> parent >> request; ++count) {
        launchers.insert(launcher);
        EXPECT_EQ(parent, "worker-run");
        EXPECT_EQ(request, "r" + std::to_string(count));
    }
    EXPECT_EQ(count, 30) << ran.output << ran.errors;
    EXPECT_EQ(launchers, (std::set<std::string>{"srun", "ssh"})) << ran.output;
    EXPECT_EQ(injectedBelow(directory.path()), std::set<std::string>{});
    // Where ssh's remote shell starts.
    const fs::path home = ::getpwuid(::getuid())->pw_dir;
    for (const char* name : {"INJECTED1", "INJECTED2", "INJECTED3"}) {
        EXPECT_FALSE(fs::exists(home / name)) << (home / name);
    }

    // Nothing the launchers started runs on.
    const auto leftovers = [&] {
        std::vector<pid_t> found = runningDescendants();
        std::erase(found, server.pid());
        for (const pid_t daemon : cluster.daemons()) {
            std::erase(found, daemon);
        }
        return found;
    };
    const parent::Deadline deadline(10s);
    while (!leftovers().empty() && deadline.pollTimeout() != 0) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(leftovers().empty()) << "processes outlived their launchers";
}

} // namespace
} // namespace worker::testing
