/*
 * Has the kernel hold execve and execveat until a supervisor answers, while other calls pass.
 * build() compiles the filter and may throw; install() then runs in the child, loads it and hands
 * the resulting listener descriptor to the supervisor over a socket.
 */
#include "confinement/exec_supervision.h"

#include <cerrno>
#include <cstring>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
bool ExecSupervision::available() noexcept
{
    // A kernel that does not know this action fails the query, which reads as false here.
    std::uint32_t action = SECCOMP_RET_USER_NOTIF;
    return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

ExecSupervision ExecSupervision::build()
{
    // The same for every worker: compiled once.
    static const SeccompProgram program = compile();
    return ExecSupervision(program);
}

SeccompProgram ExecSupervision::compile()
{
    const char* const what = "the exec supervision";
    const SeccompContext context = makeSeccompContext(SCMP_ACT_ALLOW, what);
    for (const int call : {SCMP_SYS(execve), SCMP_SYS(execveat)}) {
        checkSeccomp(seccomp_rule_add(context.get(), SCMP_ACT_NOTIFY, call, 0), "seccomp_rule_add", what);
    }
    return SeccompProgram::compile(context.get(), what);
}

int ExecSupervision::install(int socket) const noexcept
{
    const int listener = program_.install(SECCOMP_FILTER_FLAG_NEW_LISTENER);
    // Saved at once, as the closing calls below may overwrite errno.
    int error = listener < 0 ? errno : 0;
    if (listener >= 0) {
        // One byte of ordinary data carries the descriptor: a stream socket passes no ancillary
        // data without it.
        char byte = 0;
        iovec part{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
        // With MSG_NOSIGNAL a vanished peer yields EPIPE rather than a fatal SIGPIPE.
        if (::sendmsg(socket, &message, MSG_NOSIGNAL) != 1) {
            error = errno;
        }
        ::close(listener);
    }
    ::close(socket);
    return error;
}

} // namespace worker::parent
