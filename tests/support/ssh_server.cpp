#include "ssh_server.h"

#include "support.h"

#include <gtest/gtest.h>

#include <worker/unique_fd.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace worker::testing {
namespace {

namespace fs = std::filesystem;

const char* const sshd = "/usr/sbin/sshd"; // sshd re-executes itself, so it wants an absolute path
const char* const sshKeygen = "/usr/bin/ssh-keygen";
const char* const ssh = "/usr/bin/ssh";

// A port the system just handed out on 127.0.0.1, given back at once.
int freePort()
{
    const parent::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0
        || ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot find a free port on 127.0.0.1");
    }
    return ntohs(address.sin_port);
}

void makeKey(const fs::path& path)
{
    const CommandResult made = runCommand({sshKeygen, "-q", "-t", "ed25519", "-N", "", "-f", path.string()}, "");
    if (made.exit != ExitResult::exited(0)) {
        throw std::runtime_error("ssh-keygen failed: " + made.errors);
    }
}

std::string userName()
{
    const passwd* user = ::getpwuid(::getuid());
    if (user == nullptr) {
        throw std::runtime_error("the test's user has no name");
    }
    return user->pw_name;
}

struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    bool zombie;
};

// The process `pid` as /proc tells it; nothing once it has gone.
std::optional<ProcessEntry> entryOf(const std::string& pid)
{
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    const std::string stat = readFile("/proc/" + pid + "/stat");
    const std::size_t close = stat.rfind(')');
    char state = 0;
    pid_t parent = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) {
        return std::nullopt;
    }
    return ProcessEntry{std::stoi(pid), parent, state == 'Z'};
}

// Every process, from /proc.
std::vector<ProcessEntry> processes()
{
    std::vector<ProcessEntry> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) {
            if (const auto process = entryOf(name)) {
                found.push_back(*process);
            }
        }
    }
    return found;
}

// The running descendants of `root`.
std::vector<pid_t> descendants(pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    for (const ProcessEntry& process : processes()) {
        if (!process.zombie) {
            children.emplace(process.parent, process.pid);
        }
    }
    std::vector<pid_t> found;
    std::vector<pid_t> parents{root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto child = first; child != last; ++child) {
            found.push_back(child->second);
            parents.push_back(child->second);
        }
    }
    return found;
}

} // namespace

bool isRunning(pid_t pid)
{
    const auto process = entryOf(std::to_string(pid));
    return process && !process->zombie;
}

OrphanReaper::OrphanReaper()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error("cannot make the test the reaper of orphans");
    }
}

OrphanReaper::~OrphanReaper()
{
    // Killed ones become zombies of ours; one still running is killed.
    const parent::Deadline deadline(10s);
    for (bool adopted = true; adopted && deadline.pollTimeout() != 0;) {
        adopted = false;
        for (const ProcessEntry& process : processes()) {
            if (process.parent == ::getpid()) {
                adopted = true;
                if (process.zombie) {
                    ::waitpid(process.pid, nullptr, 0);
                } else {
                    ::kill(process.pid, SIGKILL);
                }
            }
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TemporaryDirectory::TemporaryDirectory()
{
    std::string pattern = ::testing::TempDir() + "worker-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

SshServer::SshServer()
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
    port_ = freePort();
    const fs::path config = dir / "sshd_config";
    std::ofstream(config) << "ListenAddress 127.0.0.1\n"
                          << "Port " << port_ << '\n'
                          << "HostKey " << (dir / "host_key").string() << '\n'
                          << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << '\n'
                          << "AuthenticationMethods publickey\n"
                          << "PermitRootLogin prohibit-password\n"
                          << "UsePAM no\n"
                          << "StrictModes no\n"
                          << "PidFile none\n"
                          << "PrintMotd no\n"
                          << "MaxStartups 100\n";

    const fs::path logPath = dir / "sshd.log";
    const parent::UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    parent::SpawnOptions options;
    options.standardStreams[STDERR_FILENO] = log.get();
    // -D: in the foreground, as our child; -e: the log on standard error.
    server_ = parent::ChildProcess::spawn({sshd, "-D", "-e", "-f", config.string()}, options);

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

SshServer::~SshServer()
{
    // server_ then kills and reaps the listener, and reaper_ what is adopted.
    for (const pid_t pid : leftovers()) {
        ::kill(pid, SIGKILL);
    }
}

std::vector<std::string> SshServer::clientFor(int port) const
{
    return {ssh, "-F", "/dev/null", "-p", std::to_string(port), "-i", (directory_.path() / "client_key").string(), "-o",
        "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=/dev/null", "-o",
        "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR", userName() + "@127.0.0.1"};
}

int SshServer::closedPort()
{
    return freePort();
}

std::vector<pid_t> SshServer::leftovers() const
{
    std::vector<pid_t> found = descendants(::getpid());
    std::erase(found, server_.pid());
    return found;
}

bool SshServer::waitForNoLeftovers(std::chrono::milliseconds timeout) const
{
    const parent::Deadline deadline(timeout);
    while (!leftovers().empty()) {
        if (deadline.pollTimeout() == 0) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

} // namespace worker::testing
