/*
 * Gets from the kernel an unused loopback port and the account name of the real user id; either
 * function throws std::runtime_error when it has no answer.
 */
#include "local_services.h"

#include "posix/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace worker::testing {

int freePort()
{
    const parent::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
    // back.
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0
        || ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot find a free port on 127.0.0.1");
    }
    return ntohs(address.sin_port);
}

std::string userName()
{
    const passwd* user = ::getpwuid(::getuid());
    if (user == nullptr) {
        throw std::runtime_error("this process's user has no name");
    }
    return user->pw_name;
}

} // namespace worker::testing
