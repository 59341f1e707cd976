// worker-reaper WORKER_PID
//
// Pid 1 of a confined worker's PID namespace, exec'ed by the library in
// place of the copy of the parent that made the namespace, so that nothing
// of the parent's memory stays pinned. A pid 1 ignores every signal it has
// no handler for, so the worker itself cannot be pid 1: here every signal
// that reaches the reaper goes on to the worker, the worker's exact ending
// goes to the parent (reaper_protocol.h), and every exec of the worker's
// after its first (its own start) is refused. Orphans that come to pid 1
// are reaped. When the worker has ended the reaper exits, and the kernel
// ends whatever else the namespace holds. It prints nothing: its status is
// 0, or 1 when it was started wrong.

#include "reaper/reaper_protocol.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using worker::reaper::Ending;

// The seccomp listener the worker's process sends before its exec; -1 when
// it sends none (it runs without the filter, or failed before).
int receiveListener()
{
    char byte;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    while ((received = ::recvmsg(worker::reaper::listenerFd, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {}
    ::close(worker::reaper::listenerFd);
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (received <= 0 || header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int listener;
    std::memcpy(&listener, CMSG_DATA(header), sizeof listener);
    return listener;
}

// One exec the filter holds: the first goes on (the worker's process is
// then our own code, starting the worker), every later one fails with
// EPERM. The decision needs nothing from the caller's memory, so nothing it
// changes meanwhile can sway it.
void answerExec(int listener, bool& started)
{
    seccomp_notif request{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
        return; // the caller was killed meanwhile
    }
    seccomp_notif_resp response{};
    response.id = request.id;
    if (started) {
        response.error = -EPERM;
    } else {
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        started = true;
    }
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

// Reaps every child that has ended; true with the worker's ending once it
// has. The worker is reaped last among those ended, by its own number, so
// that reaping an orphan can never take its status.
bool reapEnded(pid_t worker, Ending& ending)
{
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
            return false;
        }
        const pid_t ended = info.si_pid;
        while (::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED) != 0 && errno == EINTR) {}
        if (ended == worker) {
            ending = {info.si_code, info.si_status};
            return true;
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        return 1;
    }
    const pid_t worker = static_cast<pid_t>(std::atoi(argv[1]));
    // Held back since the namespace was made: whatever came meanwhile is
    // still pending, and is read here.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    const int signals = ::signalfd(-1, &all, SFD_CLOEXEC);
    if (signals < 0 || worker <= 0) {
        return 1;
    }
    int listener = receiveListener();
    bool execed = false;
    Ending ending{};
    while (!reapEnded(worker, ending)) {
        pollfd ready[] = {{signals, POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(ready, listener >= 0 ? 2 : 1, -1) < 0) {
            continue;
        }
        if ((ready[1].revents & POLLIN) != 0) {
            answerExec(listener, execed);
        } else if ((ready[1].revents & (POLLHUP | POLLERR)) != 0) {
            // The worker and its filter have gone.
            ::close(listener);
            listener = -1;
        }
        signalfd_siginfo info{};
        if ((ready[0].revents & POLLIN) != 0 && ::read(signals, &info, sizeof info) == sizeof info
            && info.ssi_signo != SIGCHLD) {
            // The worker is our unreaped child: its number cannot name
            // another process.
            ::kill(worker, static_cast<int>(info.ssi_signo));
        }
    }
    while (::write(worker::reaper::endingFd, &ending, sizeof ending) < 0 && errno == EINTR) {}
    return 0;
}
