// A pool whose workers are started through Slurm's srun, on a real one-node
// cluster on 127.0.0.1 that the test starts itself.

#include "call_result_printer.h"
#include "case_names.h"
#include "pool_results.h"
#include "posix/deadline.h"
#include "processes.h"
#include "remote_fixture.h"
#include "slurm_cluster.h"

#include <worker/pool.h>

#include <future>
#include <optional>
#include <set>
#include <thread>

namespace worker::testing {
namespace {

using parent::CallResult;
using parent::Pool;
using parent::PoolOptions;

// Answers the first request with the worker's process id after 300 ms (so
// that two at once go to two workers), then computes for ever.
const char* const answerThenSpin = "ffi.cdef('int getpid(void);') receiveMessage() sleep(300) "
                                   "sendMessage(tostring(ffi.C.getpid())) while true do end";

class SlurmPool : public ::testing::Test {
protected:
    // Whatever a test did, no step may run on once its srun has ended.
    void TearDown() override
    {
        const parent::Deadline deadline(10s);
        while (!leftovers().empty() && deadline.pollTimeout() != 0) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(leftovers().empty()) << "processes outlived their srun";
    }

    // What runs besides the cluster's daemons: the test's own children
    // count too, so this is for once they are gone.
    std::vector<pid_t> leftovers() const
    {
        std::vector<pid_t> found = runningDescendants();
        for (const pid_t daemon : cluster.daemons()) {
            std::erase(found, daemon);
        }
        return found;
    }

    // A pool of `first` workers on the srun launcher line and `second` on
    // another such line, each on a script of `source` with this build's worker-run as
    // the remote one.
    PoolOptions poolOn(std::size_t first, std::size_t second, const std::string& source) const
    {
        PoolOptions options;
        options.worker.remote = parent::RemoteWorker{WORKER_RUN_BINARY, 5s};
        options.worker.script = writeScript(source);
        options.hosts = {{first, cluster.launcher()}, {second, cluster.launcher()}};
        options.deadline = 30s;
        options.pipeline = pipelineUnderTest();
        return options;
    }

    // Declared first, so that it outlives the cluster and reaps the steps
    // that detach from slurmd.
    OrphanReaper reaper;
    SlurmCluster cluster;
};

TEST_F(SlurmPool, APoolThroughSrunAnswersByteForByteLikeALocalOne)
{
    Pool remote(poolOn(2, 1, echo));
    expectEchoesLikeALocalPool(remote, 2);
}

struct PoolGraceCase {
    const char* name;
    std::chrono::milliseconds poolGrace;
    friend std::ostream& operator<<(std::ostream& out, const PoolGraceCase& c) { return out << c.name; }
};

class DestroyingThePool : public SlurmPool, public ::testing::WithParamInterface<PoolGraceCase> {};

INSTANTIATE_TEST_SUITE_P(SlurmPool, DestroyingThePool,
    ::testing::Values(
        // srun sees the end of its input and passes it on: worker-run ends
        // the worker, and srun ends by itself, well within the pool's grace.
        PoolGraceCase{"srun ending by itself", 10s},
        // The pool kills srun before the worker's grace has run out; srun's
        // own helper process then cancels the step.
        PoolGraceCase{"srun killed by the pool", 100ms}),
    ByCaseName());

TEST_P(DestroyingThePool, EndsSpinningWorkersWithinTheGracePeriod)
{
    constexpr auto grace = 500ms;
    PoolOptions options = poolOn(1, 1, answerThenSpin);
    options.worker.remote->grace = grace;
    options.grace = GetParam().poolGrace;
    std::optional<Pool> pool(std::in_place, options);
    awaitWorkersUp(*pool, 2);
    auto one = pool->submit("");
    auto two = pool->submit("");
    std::set<pid_t> remotePids;
    for (auto* future : {&one, &two}) {
        const CallResult answer = resultOf(*future);
        ASSERT_EQ(answer.kind, CallResult::Kind::Replied) << describe(answer);
        remotePids.insert(std::stoi(answer.reply));
    }
    ASSERT_EQ(remotePids.size(), 2U);
    for (const pid_t pid : remotePids) {
        ASSERT_TRUE(isRunning(pid));
    }
    // The grace period, and time for the end to reach the step.
    const parent::Deadline deadline(grace + 3s);
    pool.reset();
    for (const pid_t pid : remotePids) {
        while (isRunning(pid) && deadline.pollTimeout() != 0) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(isRunning(pid)) << "a worker outlived its pool";
    }
    // Destroying the pool waits for its workers, so a late end shows here.
    EXPECT_NE(deadline.pollTimeout(), 0) << "the workers ended late";
}

} // namespace
} // namespace worker::testing
