#pragma once

#include "start/child_process.h"
#include "temporary_directory.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace worker::testing {

// A real one-node Slurm cluster for the tests that start workers through
// srun: munged, slurmctld and slurmd in the foreground as our children, on
// free ports of 127.0.0.1, with a munge key, a configuration and state,
// spool and log directories of their own, so that nothing of the machine's
// own Slurm or munge set-up is used or changed. The node runs as many tasks
// at once as the machine has processors, and more by oversubscription.
// Destroying it kills and reaps the daemons; the steps they started are the
// caller's to see end.
class SlurmCluster {
public:
    // Throws std::runtime_error, with the daemons' logs, when the cluster
    // does not run a first task within 60 s.
    SlurmCluster();

    // The srun command that runs a task on the cluster, to be followed by the
    // task's command: one task on one node, its output unbuffered, srun's own
    // progress messages off.
    std::vector<std::string> launcher() const;

    // The daemons and what they run for themselves, but no task.
    std::vector<pid_t> daemons() const;

private:
    std::string logs() const;

    TemporaryDirectory directory_{"worker-slurm"};
    parent::ChildProcess munged_;
    parent::ChildProcess controller_;
    parent::ChildProcess node_;
};

} // namespace worker::testing
