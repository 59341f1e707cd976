#include "ssh_server.h"

#include "local_services.h"
#include "posix/deadline.h"
#include "posix/unique_fd.h"

#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace worker::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const sshd = "/usr/sbin/sshd"; // sshd re-executes itself, so it wants an absolute path
const char* const sshKeygen = "/usr/bin/ssh-keygen";
const char* const ssh = "/usr/bin/ssh";

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void makeKey(const fs::path& path)
{
    parent::ChildProcess keygen
        = parent::ChildProcess::spawn({sshKeygen, "-q", "-t", "ed25519", "-N", "", "-f", path.string()}, {});
    const auto made = keygen.wait(30s);
    if (made != parent::ExitResult::exited(0)) {
        throw std::runtime_error("ssh-keygen did not make " + path.string());
    }
}

} // namespace

SshServer::SshServer()
    : SshServer(Place{})
{
}

SshServer::SshServer(Place place)
    : place_(std::move(place))
{
    const fs::path& dir = directory_.path();
    makeKey(dir / "host_key");
    makeKey(dir / "client_key");
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    // As root, sshd confines each connection's unprivileged half to this
    // empty directory, which a machine that never ran the ssh service lacks.
    if (::getuid() == 0) {
        ::mkdir("/run/sshd", 0755);
    }
    // Another program may take the port between our look and sshd's bind.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (tryStart()) {
            return;
        }
    }
    throw std::runtime_error("sshd found no free port:\n" + readFile(dir / "sshd.log"));
}

bool SshServer::tryStart()
{
    const fs::path& dir = directory_.path();
    // A namespace of its own has every port free.
    port_ = place_.prefix.empty() ? testing::freePort() : 22;
    const fs::path config = dir / "sshd_config";
    std::ofstream(config) << "ListenAddress " << place_.address << '\n'
                          << "Port " << port_ << '\n'
                          << "HostKey " << (dir / "host_key").string() << '\n'
                          << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << '\n'
                          << "AuthenticationMethods publickey\n"
                          << "PermitRootLogin prohibit-password\n"
                          << "UsePAM no\n"
                          << "StrictModes no\n"
                          << "PidFile none\n"
                          << "PrintMotd no\n"
                          << "MaxStartups 100\n"
                          // Bash reads the account's ~/.bashrc for a command
                          // that sshd runs, unless it is not the first shell;
                          // what a user's rc prints there (on a busy machine,
                          // errors) would mix into the worker's standard error.
                          << "SetEnv SHLVL=1"
                          << (place_.hostName.empty() ? "" : " WORKER_HOST=" + place_.hostName) << '\n';

    const fs::path logPath = dir / "sshd.log";
    const parent::UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    parent::ChildOptions options;
    options.controls.standardError = parent::StreamTarget::duplicateOf(log.get());
    // -D: in the foreground, as our child; -e: the log on standard error.
    std::vector<std::string> argv = place_.prefix;
    argv.insert(argv.end(), {sshd, "-D", "-e", "-f", config.string()});
    server_ = parent::ChildProcess::spawn(argv, options);

    const parent::Deadline deadline(10s);
    while (deadline.pollTimeout() != 0) {
        const std::string logged = readFile(logPath);
        if (logged.find("Server listening on") != std::string::npos) {
            return true;
        }
        if (const auto ended = server_.wait(0ms)) {
            if (logged.find("Address already in use") != std::string::npos) {
                return false;
            }
            throw std::runtime_error("sshd ended (" + parent::describe(*ended) + "):\n" + logged);
        }
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("sshd did not start listening within 10 s:\n" + readFile(logPath));
}

std::vector<std::string> SshServer::clientFor(int port) const
{
    return {ssh, "-F", "/dev/null", "-p", std::to_string(port), "-i", (directory_.path() / "client_key").string(), "-o",
        "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=/dev/null", "-o",
        "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR", testing::userName() + "@" + place_.address};
}

int SshServer::closedPort()
{
    return testing::freePort();
}

} // namespace worker::ssh
