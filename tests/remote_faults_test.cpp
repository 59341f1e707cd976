// A pool over hosts in network namespaces of the test's own, each with its
// own sshd, while one host's link is cut, never answers, or drops packets:
// the other host serves every request, and a batch ends within a bound set
// by the start deadline, whatever the launcher line says.

#include "call_result_printer.h"
#include "case_names.h"
#include "pool_results.h"
#include "posix/deadline.h"
#include "processes.h"
#include "local_services.h"
#include "ssh_server.h"
#include "support.h"
#include "test_network.h"

#include <worker/pool.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace worker::testing {
namespace {

using parent::CallResult;
using parent::Pool;
using parent::PoolHost;
using parent::PoolOptions;
using Clock = std::chrono::steady_clock;

// Answers each request with its host's name (from its sshd) and the
// request, having noted in the log its host, its process id, its parent's
// (the remote worker-run) and the request. On host b, a request "hold"
// waits 30 s first; anywhere, one that starts with 's' waits 20 ms.
std::string hostTelling(const std::string& log)
{
    return "local log = io.open('" + log + R"(', 'a')
ffi.cdef('int getpid(void); int getppid(void);')
local host = os.getenv('WORKER_HOST') or '?'
while true do
  local m = receiveMessage()
  if not m then break end
  log:write(host, ' ', ffi.C.getpid(), ' ', ffi.C.getppid(), ' ', m, '\n')
  log:flush()
  if m == 'hold' and host == 'b' then sleep(30000) end
  if m:sub(1, 1) == 's' then sleep(20) end
  sendMessage(host .. ' ' .. m)
end
)";
}

// A line of the log.
struct Noted {
    std::string host;
    pid_t worker;
    pid_t workerRun;
    std::string request;
};

std::vector<Noted> readLog(const std::string& path)
{
    std::vector<Noted> lines;
    std::istringstream log(readFile(path));
    for (Noted line; log >> line.host >> line.worker >> line.workerRun >> line.request;) {
        lines.push_back(line);
    }
    return lines;
}

class RemoteFaults : public ::testing::Test {
protected:
    // No worker may be left on a host, whatever its link does: the remote
    // worker-run ends it within its grace period once its connection has
    // gone quiet. What else sshd's sessions leave is the network's to end.
    void TearDown() override
    {
        const parent::Deadline deadline(20s);
        while (!workersLeft().empty() && deadline.pollTimeout() != 0) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(workersLeft().empty()) << "a worker outlived its connection";
    }

    std::vector<pid_t> workersLeft() const
    {
        std::vector<pid_t> found;
        for (const pid_t pid : runningDescendants()) {
            const std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
            if (name == "worker\n" || name == "worker-run\n") {
                found.push_back(pid);
            }
        }
        return found;
    }

    // Host N's launcher: ssh from the client's namespace with the key of
    // the host's sshd (any, for a host without one), with `options`
    // before the destination.
    std::vector<std::string> launcherOf(std::size_t host, const ssh::SshServer& server,
        const std::vector<std::string>& options = {}) const
    {
        std::vector<std::string> launcher = network.inClient();
        std::vector<std::string> client = server.client();
        client.insert(client.end() - 1, options.begin(), options.end());
        client.back() = userName() + "@" + TestNetwork::address(host);
        launcher.insert(launcher.end(), client.begin(), client.end());
        return launcher;
    }

    // Short periods, so that each case takes seconds.
    PoolOptions poolOn(std::vector<PoolHost> hosts) const
    {
        PoolOptions options;
        options.worker.remote = parent::RemoteWorker{WORKER_RUN_BINARY, remoteGrace};
        options.worker.script = script;
        options.worker.controls.standardError = parent::StreamTarget::null();
        options.hosts = std::move(hosts);
        options.pipeline = pipelineUnderTest();
        options.startDeadline = startDeadline;
        options.heartbeat = heartbeat;
        return options;
    }

    // Host N's worker count and launcher, which runs ssh under ip netns.
    PoolHost hostOf(std::size_t workers, std::size_t host, const ssh::SshServer& server,
        const std::vector<std::string>& options = {}) const
    {
        return {workers, launcherOf(host, server, options), parent::LauncherKind::RemoteShell};
    }

    static constexpr auto startDeadline = 2s;
    static constexpr auto heartbeat = 200ms;
    static constexpr auto remoteGrace = 1s;

    // Declared first, so that it outlives the network and reaps what its
    // namespaces leave.
    OrphanReaper reaper;
    TestNetwork network{2};
    ssh::SshServer hostA{{network.inHost(0), TestNetwork::address(0), "a"}};
    const std::string log = writeScript("");
    const std::string script = writeScript(hostTelling(log));
};

// The results of `requests` submitted at once, waiting for them all until
// `bound`: those that did not come by then are missing (nullopt).
struct Batch {
    std::vector<std::optional<CallResult>> results;
    std::chrono::milliseconds took;

    std::size_t replied() const
    {
        return static_cast<std::size_t>(std::count_if(
            results.begin(), results.end(), [](const auto& result) { return result && result->ok(); }));
    }
};

Batch runBatch(Pool& pool, std::size_t requests, std::chrono::milliseconds bound, const std::string& prefix = "r")
{
    const auto start = Clock::now();
    std::vector<std::future<CallResult>> futures;
    for (std::size_t i = 0; i < requests; ++i) {
        futures.push_back(pool.submit(prefix + std::to_string(i)));
    }
    Batch batch;
    for (auto& future : futures) {
        if (future.wait_until(start + bound) == std::future_status::ready) {
            batch.results.push_back(future.get());
        } else {
            batch.results.emplace_back();
        }
    }
    batch.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return batch;
}

void expectAllReplied(const Batch& batch, const char* what)
{
    EXPECT_EQ(batch.replied(), batch.results.size()) << what << ", after " << batch.took.count() << " ms";
    for (const auto& result : batch.results) {
        if (result && !result->ok()) {
            ADD_FAILURE() << what << ": " << describe(*result);
            break;
        }
    }
}

enum class Fault {
    HungHandshake, // host b accepts TCP connections and never speaks
    CutFromTheStart,
    CutWhileIdle, // after a first batch that both hosts served
};

struct FaultCase {
    const char* name;
    Fault fault;
    std::chrono::milliseconds deadline;
    std::vector<std::string> sshOptions; // in both launcher lines
    friend std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }
};

class AFaultyHost : public RemoteFaults, public ::testing::WithParamInterface<FaultCase> {};

const std::vector<std::string> keepAlives = {"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=2"};

INSTANTIATE_TEST_SUITE_P(RemoteFaults, AFaultyHost,
    ::testing::Values(FaultCase{"a hung handshake", Fault::HungHandshake, parent::forever, {}},
        FaultCase{"a hung handshake with deadlines", Fault::HungHandshake, 2s, {}},
        FaultCase{"a host cut off from the start", Fault::CutFromTheStart, parent::forever, {}},
        FaultCase{"a host cut off from the start with deadlines", Fault::CutFromTheStart, 2s, {}},
        FaultCase{"a host cut off between batches", Fault::CutWhileIdle, parent::forever, {}},
        FaultCase{"a host cut off between batches with deadlines", Fault::CutWhileIdle, 2s, {}},
        FaultCase{"a host cut off between batches with ssh keep-alives", Fault::CutWhileIdle, parent::forever,
            keepAlives}),
    ByCaseName());

TEST_P(AFaultyHost, CostsTimeOnThatHostOnlyAndNoRequest)
{
    const FaultCase& c = GetParam();
    std::optional<ssh::SshServer> hostB;
    parent::UniqueFd silent;
    if (c.fault == Fault::HungHandshake) {
        silent = network.silentListener(1, 22);
    } else {
        hostB.emplace(ssh::SshServer::Place{network.inHost(1), TestNetwork::address(1), "b"});
    }
    if (c.fault == Fault::CutFromTheStart) {
        network.cut(1);
    }
    PoolOptions options
        = poolOn({hostOf(2, 0, hostA, c.sshOptions), hostOf(2, 1, hostB ? *hostB : hostA, c.sshOptions)});
    options.deadline = c.deadline;
    Pool pool(options);
    if (c.fault == Fault::CutWhileIdle) {
        // Until both hosts have served.
        const parent::Deadline served(30s);
        std::set<std::string> hosts;
        while (hosts.size() < 2 && served.pollTimeout() != 0) {
            expectAllReplied(runBatch(pool, 20, 30s), "the first batch");
            for (const Noted& line : readLog(log)) {
                hosts.insert(line.host);
            }
        }
        ASSERT_EQ(hosts.size(), 2U) << "host b never served";
        awaitWorkersUp(pool, 4);
        network.cut(1);
        // The pool notices the idle connections' end by itself, after five
        // heartbeats of silence.
        const parent::Deadline noticed(5 * heartbeat + 2s);
        while (pool.figures().workersUp > 2 && noticed.pollTimeout() != 0) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(pool.figures().workersUp, 2U) << "the cut went unnoticed";
    }
    const Batch batch = runBatch(pool, 200, startDeadline + 10s);
    expectAllReplied(batch, c.name);
    // What the faulty host holds up is a start deadline, with time for host
    // a's answers.
    EXPECT_LT(batch.took, startDeadline + 3s);
    std::cout << c.name << ": the batch took " << batch.took.count() << " ms\n";
    // Host b's figures say why, once its first start deadline has passed.
    const parent::Deadline failed(startDeadline + 1s);
    while (pool.figures().hosts[1].startFailures == 0 && failed.pollTimeout() != 0) {
        std::this_thread::sleep_for(50ms);
    }
    const auto figures = pool.figures();
    EXPECT_EQ(figures.hosts[0].startFailures, 0U);
    EXPECT_EQ(figures.hosts[0].connectionsLost, 0U);
    if (c.fault == Fault::CutWhileIdle) {
        EXPECT_EQ(figures.hosts[1].connectionsLost, 2U);
        return;
    }
    EXPECT_GE(figures.hosts[1].startFailures, 1U);
    EXPECT_NE(figures.hosts[1].lastStartFailure.find(": the remote worker-run was not up within 2000 ms"),
        std::string::npos)
        << figures.hosts[1].lastStartFailure;
}

// A link that drops 30 % of its packets holds up what crosses it, but
// fails no request: with the pool's own periods, retransmissions do not
// pass for a dead connection, and a worker that cannot come up in time is
// a start-up failure.
TEST_F(RemoteFaults, ALossyHostCostsTimeAndNoRequest)
{
    ssh::SshServer hostB{{network.inHost(1), TestNetwork::address(1), "b"}};
    network.makeLossy(1, 30);
    PoolOptions options = poolOn({hostOf(2, 0, hostA), hostOf(2, 1, hostB)});
    // The pool's own periods: a lost SYN alone costs a second.
    options.heartbeat = PoolOptions{}.heartbeat;
    options.startDeadline = PoolOptions{}.startDeadline;
    Pool pool(options);
    const auto servedOnB = [&] {
        const std::vector<Noted> noted = readLog(log);
        return std::any_of(noted.begin(), noted.end(), [](const Noted& line) { return line.host == "b"; });
    };
    // Batches of about two seconds, until host b has served in one.
    for (int round = 0; round < 8 && !servedOnB(); ++round) {
        const Batch batch = runBatch(pool, 200, 30s, "s");
        expectAllReplied(batch, "a lossy host");
        std::cout << "a lossy host, batch " << round << ": " << batch.took.count() << " ms\n";
    }
    EXPECT_TRUE(servedOnB()) << "host b never served";
    const auto figures = pool.figures();
    EXPECT_EQ(figures.connectionLost, 0U);
    std::cout << "a lossy host: " << figures.hosts[1].startFailures << " start-up failures, "
              << figures.hosts[1].connectionsLost << " connections lost\n";
}

struct InFlightCase {
    const char* name;
    bool retrySafe;
    friend std::ostream& operator<<(std::ostream& out, const InFlightCase& c) { return out << c.name; }
};

class ACutWithARequestInFlight : public RemoteFaults, public ::testing::WithParamInterface<InFlightCase> {};

INSTANTIATE_TEST_SUITE_P(RemoteFaults, ACutWithARequestInFlight,
    ::testing::Values(InFlightCase{"not safe to retry", false}, InFlightCase{"safe to retry", true}), ByCaseName());

TEST_P(ACutWithARequestInFlight, EndsItWithinSecondsAndTheRemoteWorkerWithinItsGrace)
{
    const InFlightCase& c = GetParam();
    ssh::SshServer hostB{{network.inHost(1), TestNetwork::address(1), "b"}};
    PoolOptions options = poolOn({hostOf(1, 0, hostA), hostOf(1, 1, hostB)});
    options.safeToRetry = c.retrySafe;
    Pool pool(options);
    awaitWorkersUp(pool, 2);
    // Requests one at a time, until host b holds one.
    std::future<CallResult> held;
    std::optional<Noted> onB;
    const parent::Deadline found(30s);
    while (!onB && found.pollTimeout() != 0) {
        held = pool.submit("hold");
        if (held.wait_for(200ms) == std::future_status::ready) {
            ASSERT_EQ(held.get(), CallResult::replied("a hold"));
            continue;
        }
        for (const Noted& line : readLog(log)) {
            if (line.host == "b") {
                onB = line;
            }
        }
    }
    ASSERT_TRUE(onB) << "host b took no request";
    WatchedProcess remoteWorker(onB->worker);
    const auto cutAt = Clock::now();
    network.cut(1);
    const CallResult result = resultOf(held);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cutAt);
    std::cout << c.name << ": the request's result came " << took.count() << " ms after the cut\n";
    // Five heartbeats of silence, and time for the other host to answer.
    EXPECT_LT(took, 5 * heartbeat + 1500ms);
    if (c.retrySafe) {
        EXPECT_EQ(result, CallResult::replied("a hold"));
    } else {
        EXPECT_EQ(result.kind, CallResult::Kind::ConnectionLost) << describe(result);
        EXPECT_TRUE(describe(result).starts_with("the connection to the remote worker was silent for "))
            << describe(result);
        // It ran on host b alone.
        std::size_t runs = 0;
        for (const Noted& line : readLog(log)) {
            runs += line.host == "b" && line.request == "hold" ? 1 : 0;
        }
        EXPECT_EQ(runs, 1U);
    }
    // The far end heard nothing for five heartbeats either, and gave its
    // worker the grace period.
    EXPECT_TRUE(remoteWorker.ended(5 * heartbeat + remoteGrace + 1s)) << "the remote worker outlived its connection";
}

} // namespace
} // namespace worker::testing
