#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace worker::parent {

// How a launcher hands on the words of the command it runs on the other
// host.
enum class LauncherKind {
    // A remote shell when the launcher's program (its first word) is named
    // ssh; as they are otherwise.
    Guess,
    // Joined with blanks into one command line for the remote user's shell,
    // as ssh does: each word is quoted for a POSIX shell.
    RemoteShell,
    // Each word an argument as it is, with no shell, as srun does.
    Direct,
};

// A worker on another machine. WorkerOptions::prefix is then a launcher that
// runs its arguments there with the standard streams carried back, like
// `/usr/bin/ssh -o BatchMode=yes host` or `/usr/bin/srun -N1 -n1
// --unbuffered`, and what it runs is
//
//     workerRun --far-end --grace=MS [--heartbeat=MS] [--nonblock-read] [--nonblock-write] [controls...] -- script
//
// with the frames on its standard input and output, and nothing of the
// script's words ever taken for an option or for shell syntax there.
struct RemoteWorker {
    // The remote host's worker-run: a name its PATH finds, or a path there.
    std::string workerRun = "worker-run";
    // How long the remote worker may run on once its connection has ended
    // (the parent gone, the launcher killed, the input closed, or the
    // connection silent; see heartbeat); then worker-run kills it, however
    // busy its script is.
    std::chrono::milliseconds grace{5000};
    LauncherKind launcher = LauncherKind::Guess;
    // 0: none. Otherwise the remote worker-run sends a beat whenever it has
    // sent nothing for this long, and takes silentBeats (5) such periods
    // without a byte from the parent for the end of the connection; the
    // parent must send beats as often (WorkerProcess::beat()). A pool does,
    // and sets this from PoolOptions::heartbeat.
    std::chrono::milliseconds heartbeat{0};
    // worker-run's options for the worker's process, which the remote
    // worker-run applies there (such as "--confine" or "--allow-read=PATH",
    // a path of that host): confinement of the remote worker goes here,
    // never in WorkerOptions::controls, which hold the launcher.
    std::vector<std::string> controls = {};
};

} // namespace worker::parent
