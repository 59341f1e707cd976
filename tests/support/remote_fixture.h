#pragma once

// What the tests of workers on another machine share: a real OpenSSH server
// on 127.0.0.1 that they start themselves, and the checks that nothing a
// connection started outlives it.

#include "call_result_printer.h"
#include "pool_results.h"
#include "posix/deadline.h"
#include "processes.h"
#include "ssh_server.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace worker::testing {

class Remote : public ::testing::Test {
protected:
    // Whatever a test did, nothing that a connection started may run on
    // once its connection has ended.
    void TearDown() override { EXPECT_TRUE(waitForNoLeftovers(10s)) << "processes outlived their connections"; }

    // What connections started and still runs: the server's descendants,
    // and what the reaper adopted. The test's own children count too, so
    // this is for once they are gone.
    std::vector<pid_t> leftovers() const
    {
        std::vector<pid_t> found = runningDescendants();
        std::erase(found, server.pid());
        return found;
    }

    // False when something is still left over after the time-out.
    bool waitForNoLeftovers(std::chrono::milliseconds timeout) const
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

    // The ssh command line that runs `command` on the server.
    std::vector<std::string> through(const std::string& command) const
    {
        std::vector<std::string> argv = server.client();
        argv.push_back(command);
        return argv;
    }

    // A worker on a script of `source` through the server, with this
    // build's worker-run as the remote one; its standard error goes to
    // `errors`.
    parent::WorkerOptions remoteOptions(const std::string& source, std::chrono::milliseconds grace = 5s) const
    {
        parent::WorkerOptions options;
        options.prefix = server.client();
        options.remote = parent::RemoteWorker{WORKER_RUN_BINARY, grace};
        options.script = writeScript(source);
        options.controls.standardError = parent::StreamTarget::duplicateOf(errors.get());
        return options;
    }

    std::string errorsWritten() const { return readFile(errorsPath); }

    // Declared first, so that it outlives the server and reaps what the
    // server's sessions leave.
    OrphanReaper reaper;
    ssh::SshServer server;
    const std::string errorsPath = writeScript("");
    // Appending, so that each write lands at the end even after a truncation.
    const parent::UniqueFd errors{::open(errorsPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
};

inline const char* const echo = "local m = receiveMessage() while m do sendMessage(m) m = receiveMessage() end";

// Sends the worker's process id, then computes for ever.
inline const char* const spinner
    = "ffi.cdef('int getpid(void);') sendMessage(tostring(ffi.C.getpid())) while true do end";

// Bytes that differ from one message to the next and hold what a terminal
// line would not carry: zero bytes, carriage returns, ssh's escapes.
inline std::string bodyOf(std::size_t size, unsigned seed)
{
    std::string body(size, '\0');
    unsigned state = seed;
    for (char& byte : body) {
        state = state * 1103515245 + 12345;
        byte = static_cast<char>(state >> 16);
    }
    const std::string_view escapes = "\n~.\r\n~?\0";
    body.replace(0, std::min(size, escapes.size()), escapes.substr(0, std::min(size, escapes.size())));
    return body;
}

// Sends the same requests, 0 B to 16 MiB, to `remote`, a pool of workers on
// the echo script spread over `hosts` hosts, and to a pool of local ones,
// and expects the same replies from both (the requests, byte for byte) and
// no start-up failure on any host.
inline void expectEchoesLikeALocalPool(parent::Pool& remote, std::size_t hosts)
{
    parent::PoolOptions localOptions;
    localOptions.worker = optionsFor(writeScript(echo));
    localOptions.workers = 3;
    parent::Pool local(localOptions);

    std::vector<std::string> bodies;
    unsigned seed = 1;
    for (const std::size_t size : {0UL, 1UL, 9UL, 4096UL, 65536UL, 1UL << 20, (16UL << 20) + 1}) {
        bodies.push_back(bodyOf(size, seed++));
        bodies.push_back(bodyOf(size, seed++));
    }
    std::vector<std::future<parent::CallResult>> fromRemote;
    std::vector<std::future<parent::CallResult>> fromLocal;
    for (const std::string& body : bodies) {
        fromRemote.push_back(remote.submit(body));
        fromLocal.push_back(local.submit(body));
    }
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const parent::CallResult answer = resultOf(fromRemote[i]);
        ASSERT_EQ(answer.kind, parent::CallResult::Kind::Replied) << bodies[i].size() << ": " << describe(answer);
        EXPECT_TRUE(answer.reply == bodies[i]) << bodies[i].size();
        EXPECT_TRUE(answer == resultOf(fromLocal[i])) << bodies[i].size();
    }
    const auto figures = remote.figures();
    EXPECT_EQ(figures.replied, bodies.size());
    ASSERT_EQ(figures.hosts.size(), hosts);
    for (const auto& host : figures.hosts) {
        EXPECT_EQ(host.startFailures, 0U);
    }
}

} // namespace worker::testing
