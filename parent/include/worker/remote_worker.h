#pragma once

#include <chrono>
#include <string>

namespace worker::parent {

// A worker on another machine. WorkerOptions::prefix is then a launcher that
// runs its arguments there with the standard streams carried back, like
// `/usr/bin/ssh -o BatchMode=yes host` or `/usr/bin/srun -N1 -n1
// --unbuffered`, and what it runs is
//
//     workerRun --far-end --grace=MS [--nonblock-read] [--nonblock-write] script
//
// with the frames on its standard input and output. Each word goes to the
// launcher as an argument of its own; ssh joins them with blanks for the
// remote shell, so a path that holds blanks or shell characters must be
// quoted for that shell.
struct RemoteWorker {
    // The remote host's worker-run: a name its PATH finds, or a path there.
    std::string workerRun = "worker-run";
    // How long the remote worker may run on once its connection has ended
    // (the parent gone, the launcher killed, the input closed); then
    // worker-run kills it, however busy its script is.
    std::chrono::milliseconds grace{5000};
};

} // namespace worker::parent
