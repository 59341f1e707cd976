#pragma once

#include "posix/unique_fd.h"

#include <cstddef>
#include <string>
#include <vector>

namespace worker::testing {

// A network of the test's own: a client's network namespace and a
// namespace for each host, each host joined to the client by a veth pair
// (the client 10.9.N.1, host N 10.9.N.2), with addresses in these
// namespaces only, so that nothing of the machine's own network changes.
// nftables rules in a host's namespace cut it off or make its link lossy.
// Destroying the network kills every process left in its namespaces and
// removes them, which removes their rules too. Namespaces that a test
// killed before it could remove them are removed by the next network made.
class TestNetwork {
public:
    // Throws std::runtime_error, with ip's words, when it cannot be made.
    explicit TestNetwork(std::size_t hosts);
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;
    ~TestNetwork();

    // What runs the rest of a command line in the client's namespace, or
    // in host N's.
    std::vector<std::string> inClient() const { return inNamespace(client_); }
    std::vector<std::string> inHost(std::size_t host) const { return inNamespace(hosts_.at(host)); }
    // Host N's address, as the client reaches it.
    static std::string address(std::size_t host);

    // Every packet to and from host N is dropped, as on a link that is cut
    // without a word.
    void cut(std::size_t host);
    // Each packet to and from host N is dropped with this chance, in percent.
    void makeLossy(std::size_t host, int percent);
    // Host N's link carries everything again.
    void mend(std::size_t host);

    // A TCP socket of host N listening on `port` that never accepts: the
    // kernel completes each connection's handshake, and nothing is ever
    // said on it.
    parent::UniqueFd silentListener(std::size_t host, int port) const;

private:
    void removeAll() noexcept;
    static std::vector<std::string> inNamespace(const std::string& name);
    // Replaces host N's rules with a table that drops what `rule` matches.
    void dropOn(std::size_t host, const std::string& rule);

    std::string client_;
    std::vector<std::string> hosts_;
};

} // namespace worker::testing
