/*
 * Builds small networks out of Linux network namespaces by running the ip and nft programs, with
 * run() turning a failed command into an exception. The constructor first clears what dead test
 * processes left, then makes the client and links each host to it; removeAll undoes this for both
 * the destructor and a constructor that fails. Faults are nftables rules loaded inside a host's
 * namespace, and each new fault replaces the one before. A silent listener is a socket made by a
 * thread that has entered the host's namespace.
 */
#include "test_network.h"

#include "support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace worker::testing {
namespace {

namespace fs = std::filesystem;

const char* const ip = "/usr/sbin/ip";
const char* const nft = "/usr/sbin/nft";
// Followed by the test's process id and a role, as in worker-net-4321-host0. removeAbandoned reads
// the id back out of the name, so the two must keep the same shape.
const std::string namePrefix = "worker-net-";

// Runs `argv`, throwing with its words when it fails.
std::string run(const std::vector<std::string>& argv)
{
    const CommandResult ran = runCommand(argv, "", 10s);
    if (ran.exit != ExitResult::exited(0)) {
        std::string line;
        for (const std::string& word : argv) {
            line += word + ' ';
        }
        throw std::runtime_error(line + "failed: " + ran.errors);
    }
    return ran.output;
}

// Kills every process in the namespace, then removes it.
void removeNamespace(const std::string& name)
{
    // An empty namespace prints no ids, and the loop then does nothing. The kills come first
    // because deleting the name alone would leave the namespace alive for as long as a process is
    // in it.
    std::istringstream pids(run({ip, "netns", "pids", name}));
    for (pid_t pid; pids >> pid;) {
        ::kill(pid, SIGKILL);
    }
    run({ip, "netns", "delete", name});
}

// The namespaces of networks whose test process has gone.
void removeAbandoned()
{
    // The directory may not exist before a first named namespace is made, and iterating over it
    // would then throw.
    if (!fs::is_directory("/run/netns")) {
        return;
    }
    for (const auto& entry : fs::directory_iterator("/run/netns")) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(namePrefix)) {
            continue;
        }
        // In worker-net-4321-host0 the prefix is 11 long and the next dash is at 15, so the 4
        // characters from 11 on give "4321".
        const std::string owner = name.substr(namePrefix.size(), name.find('-', namePrefix.size()) - namePrefix.size());
        // A process that still exists keeps its namespaces, so test programs running at the same
        // time leave each other's networks alone.
        if (!fs::exists("/proc/" + owner)) {
            removeNamespace(name);
        }
    }
}

} // namespace

TestNetwork::TestNetwork(std::size_t hosts)
{
    removeAbandoned();
    const std::string prefix = namePrefix + std::to_string(::getpid()) + "-";
    client_ = prefix + "client";
    run({ip, "netns", "add", client_});
    // The destructor does not run for an object whose constructor throws, so what was made so far
    // is removed here.
    try {
        for (std::size_t host = 0; host < hosts; ++host) {
            const std::string name = prefix + "host" + std::to_string(host);
            run({ip, "netns", "add", name});
            // Recorded once the namespace exists and before it is linked, so a later failure
            // removes it too.
            hosts_.push_back(name);
            // Both ends are made in their namespaces, so their names are
            // these namespaces' own.
            const std::string clientEnd = "host" + std::to_string(host);
            run({ip, "link", "add", clientEnd, "netns", client_, "type", "veth", "peer", "name", "eth0", "netns",
                name});
            const std::string subnet = "10.9." + std::to_string(host) + ".";
            run({ip, "-n", client_, "address", "add", subnet + "1/24", "dev", clientEnd});
            run({ip, "-n", name, "address", "add", subnet + "2/24", "dev", "eth0"});
            run({ip, "-n", client_, "link", "set", clientEnd, "up"});
            run({ip, "-n", name, "link", "set", "eth0", "up"});
            // The loopback of a new namespace starts out down.
            run({ip, "-n", name, "link", "set", "lo", "up"});
        }
    } catch (...) {
        removeAll();
        throw;
    }
}

TestNetwork::~TestNetwork()
{
    removeAll();
}

void TestNetwork::removeAll() noexcept
{
    for (const std::string& name : hosts_) {
        // Caught for each namespace, so one that cannot be removed does not keep the others.
        try {
            removeNamespace(name);
        } catch (...) {
            // The next network removes it.
        }
    }
    hosts_.clear();
    try {
        removeNamespace(client_);
    } catch (...) {
        // The next network removes it.
    }
}

std::string TestNetwork::address(std::size_t host)
{
    return "10.9." + std::to_string(host) + ".2";
}

std::vector<std::string> TestNetwork::inNamespace(const std::string& name)
{
    return {ip, "netns", "exec", name};
}

void TestNetwork::dropOn(std::size_t host, const std::string& rule)
{
    // Rules are added, not replaced, so without this a cut after makeLossy would leave both in
    // force.
    mend(host);
    std::vector<std::string> command = inHost(host);
    // Matching on eth0 leaves the host's own loopback traffic alone, and the accept policy passes
    // whatever the rule does not match.
    command.insert(command.end(),
        {nft, "add table inet fault; "
              "add chain inet fault input { type filter hook input priority 0; policy accept; }; "
              "add chain inet fault output { type filter hook output priority 0; policy accept; }; "
              "add rule inet fault input iifname eth0 "
                + rule + "; add rule inet fault output oifname eth0 " + rule});
    run(command);
}

void TestNetwork::cut(std::size_t host)
{
    dropOn(host, "drop");
}

void TestNetwork::makeLossy(std::size_t host, int percent)
{
    // The generator gives 0 to 99, so 20 percent matches 0 to 19. Each direction draws for itself:
    // a packet and its answer both get through with a chance of 0.8 * 0.8, or 64 percent.
    dropOn(host, "numgen random mod 100 < " + std::to_string(percent) + " drop");
}

void TestNetwork::mend(std::size_t host)
{
    std::vector<std::string> command = inHost(host);
    // Rulesets belong to a network namespace, so this empties only the host's. It also works when
    // there are no rules yet.
    command.insert(command.end(), {nft, "flush ruleset"});
    run(command);
}

parent::UniqueFd TestNetwork::silentListener(std::size_t host, int port) const
{
    // A socket belongs to the namespace of the thread that makes it, so a
    // thread of its own enters the host's namespace to make it.
    parent::UniqueFd listener;
    // errno belongs to each thread, so the failure is carried out in this variable and thrown
    // after the join.
    int error = 0;
    std::thread([&] {
        const parent::UniqueFd space(::open(("/run/netns/" + hosts_.at(host)).c_str(), O_RDONLY | O_CLOEXEC));
        // setns moves only the calling thread, so the test's other threads stay in their own
        // namespace.
        if (!space || ::setns(space.get(), CLONE_NEWNET) != 0) {
            error = errno;
            return;
        }
        listener = parent::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address(host).c_str(), &where.sin_addr);
        if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0
            || ::listen(listener.get(), 128) != 0) {
            error = errno;
        }
    }).join();
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "a silent listener on " + address(host));
    }
    // The socket stays in the host's namespace after the thread has ended; the caller owns it, and
    // closing it ends the listening.
    return listener;
}

} // namespace worker::testing
