#include "slurm_cluster.h"

#include "local_services.h"
#include "posix/deadline.h"
#include "posix/unique_fd.h"
#include "processes.h"
#include "support.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace worker::testing {
namespace {

namespace fs = std::filesystem;

const char* const munged = "/usr/sbin/munged";
const char* const slurmctld = "/usr/sbin/slurmctld";
const char* const slurmd = "/usr/sbin/slurmd";
const char* const srun = "/usr/bin/srun";
const char* const env = "/usr/bin/env";

// `argv` in the foreground as our child, its standard error (the daemons'
// log, in the foreground) to `log`.
parent::ChildProcess startLogging(const std::vector<std::string>& argv, const fs::path& log)
{
    const parent::UniqueFd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    parent::ChildOptions options;
    options.controls.standardInput = parent::StreamTarget::null();
    options.controls.standardError = parent::StreamTarget::duplicateOf(file.get());
    return parent::ChildProcess::spawn(argv, options);
}

} // namespace

SlurmCluster::SlurmCluster()
{
    const fs::path& dir = directory_.path();
    for (const char* sub : {"state", "spool"}) {
        fs::create_directory(dir / sub);
    }
    // munged refuses a key that others may read.
    {
        std::ifstream random("/dev/urandom", std::ios::binary);
        std::string key(1024, '\0');
        random.read(key.data(), static_cast<std::streamsize>(key.size()));
        std::ofstream(dir / "munge.key", std::ios::binary) << key;
        fs::permissions(dir / "munge.key", fs::perms::owner_read);
    }
    const fs::path socket = dir / "munge.socket";
    munged_ = startLogging(
        {munged, "--foreground", "--force", "--key-file=" + (dir / "munge.key").string(), "--socket=" + socket.string(),
            "--pid-file=" + (dir / "munged.pid").string(), "--seed-file=" + (dir / "munged.seed").string()},
        dir / "munged.log");

    // The node is given one processor whatever the machine has (more than it
    // has would keep it out of service), and runs many tasks on it at once.
    const std::string user = userName();
    std::ofstream(dir / "slurm.conf") << "ClusterName=workertest\n"
                                      << "SlurmctldHost=localhost\n"
                                      << "SlurmctldPort=" << freePort() << '\n'
                                      << "SlurmdPort=" << freePort() << '\n'
                                      << "SlurmUser=" << user << '\n'
                                      << "SlurmdUser=" << user << '\n'
                                      << "AuthType=auth/munge\n"
                                      << "CredType=cred/munge\n"
                                      << "AuthInfo=socket=" << socket.string() << '\n'
                                      << "StateSaveLocation=" << (dir / "state").string() << '\n'
                                      << "SlurmdSpoolDir=" << (dir / "spool").string() << '\n'
                                      << "SlurmctldPidFile=" << (dir / "slurmctld.pid").string() << '\n'
                                      << "SlurmdPidFile=" << (dir / "slurmd.pid").string()
                                      << '\n'
                                      // Neither needs a cgroup hierarchy set up.
                                      << "ProctrackType=proctrack/linuxproc\n"
                                      << "TaskPlugin=task/none\n"
                                      << "SelectType=select/cons_tres\n"
                                      << "SelectTypeParameters=CR_Core\n"
                                      << "MpiDefault=none\n"
                                      << "SwitchType=switch/none\n"
                                      << "JobAcctGatherType=jobacct_gather/none\n"
                                      << "AccountingStorageType=accounting_storage/none\n"
                                      << "JobCompType=jobcomp/none\n"
                                      << "NodeName=localhost NodeAddr=127.0.0.1 CPUs=1 State=UNKNOWN\n"
                                      << "PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE "
                                         "State=UP OverSubscribe=FORCE:64\n";

    const parent::Deadline deadline(60s);
    while (!fs::exists(socket)) {
        if (munged_.wait(0ms) || deadline.pollTimeout() == 0) {
            throw std::runtime_error("munged did not start:\n" + logs());
        }
        std::this_thread::sleep_for(10ms);
    }
    const std::string config = (dir / "slurm.conf").string();
    // -D: in the foreground; -i: no state of an earlier run to recover.
    controller_ = startLogging({slurmctld, "-D", "-i", "-f", config}, dir / "slurmctld.log");
    node_ = startLogging({slurmd, "-D", "-f", config, "-N", "localhost"}, dir / "slurmd.log");

    // A first task shows that all three serve; srun waits for the node to
    // come into service, and fails while the controller is not yet listening.
    while (true) {
        std::vector<std::string> probe = launcher();
        probe.emplace_back("/bin/true");
        parent::ChildProcess task = startLogging(probe, dir / "probe.log");
        const auto ended = task.wait(std::chrono::milliseconds(deadline.pollTimeout()));
        if (ended == parent::ExitResult::exited(0)) {
            return;
        }
        if (!ended || deadline.pollTimeout() == 0 || munged_.wait(0ms) || controller_.wait(0ms) || node_.wait(0ms)) {
            throw std::runtime_error("the Slurm cluster ran no task within 60 s:\n" + logs());
        }
        std::this_thread::sleep_for(100ms);
    }
}

std::vector<std::string> SlurmCluster::launcher() const
{
    return {env, "SLURM_CONF=" + (directory_.path() / "slurm.conf").string(), srun, "-N1", "-n1", "--unbuffered",
        "--quiet"};
}

std::vector<pid_t> SlurmCluster::daemons() const
{
    std::vector<pid_t> found{munged_.pid(), controller_.pid(), node_.pid()};
    // slurmctld's helper for scripts. The steps that slurmd starts detach
    // from it, so they are not among these.
    const std::vector<pid_t> helpers = runningDescendants(controller_.pid());
    found.insert(found.end(), helpers.begin(), helpers.end());
    return found;
}

std::string SlurmCluster::logs() const
{
    std::string all;
    for (const char* name : {"munged.log", "slurmctld.log", "slurmd.log", "probe.log"}) {
        all += std::string("--- ") + name + '\n' + readFile((directory_.path() / name).string());
    }
    return all;
}

} // namespace worker::testing
