// The parent's memory for a large message from its worker: the library and
// worker-run's lines mode and --jobs hold it once, and worker-run's raw mode
// never holds it whole. Each peak is the receiving process's own VmHWM, set
// against the same process's memory before the message.

#include "frames.h"
#include "pool_results.h"
#include "support.h"
#include "worker_run_process.h"

#include <worker/caller.h>
#include <worker/pool.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace worker::testing {
namespace {

constexpr long frameKiB = 64 << 10; // a frame of 64 MiB
// What a process may add to its peak beside the messages: buffers, threads,
// a sanitizer's own.
constexpr long slackKiB = 12 << 10;

// A field of /proc/PID/status, in KiB.
long statusKiB(const std::string& pid, const std::string& field)
{
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    ADD_FAILURE() << "no " << field << " in /proc/" << pid << "/status";
    return 0;
}

// Answers each request with a message of 64 MiB.
const std::string& largeReplies()
{
    static const std::string script = writeScript("for request in function() return receiveMessage() end do"
                                                  " sendMessage(string.rep('x', 64 * 1024 * 1024)) end");
    return script;
}

struct LibraryCase {
    const char* name;
    // Takes one large message in, by way of the part of the library tested.
    std::function<std::size_t(const parent::WorkerOptions&)> receive;
};

void PrintTo(const LibraryCase& c, std::ostream* out)
{
    *out << c.name;
}

class ParentMemory : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(ParentMemory, HoldsALargeMessageOnce)
{
    // In a child of the test, whose peak starts at what it has at the fork.
    const LibraryCase& c = GetParam();
    const std::string said = inChildProcess([&c](int out) {
        const long before = statusKiB("self", "VmRSS");
        const std::size_t size = c.receive(optionsFor(largeReplies()));
        const std::string grown = std::to_string(size) + " " + std::to_string(statusKiB("self", "VmHWM") - before);
        [[maybe_unused]] const ssize_t written = ::write(out, grown.data(), grown.size());
    });
    std::istringstream words(said);
    std::size_t size = 0;
    long grownKiB = 0;
    ASSERT_TRUE(words >> size >> grownKiB) << said;
    EXPECT_EQ(size, std::size_t(frameKiB) << 10);
    EXPECT_LT(grownKiB, 13 * frameKiB / 10 + slackKiB) << "peak growth in KiB";
}

INSTANTIATE_TEST_SUITE_P(Library, ParentMemory,
    ::testing::Values(LibraryCase{"WorkerProcess",
                          [](const parent::WorkerOptions& options) {
                              parent::WorkerProcess worker(options);
                              worker.send("large");
                              return worker.receive(30s).value_or("").size();
                          }},
        LibraryCase{"Caller",
            [](const parent::WorkerOptions& options) {
                parent::Caller caller(options);
                return caller.call("large", 30s).reply.size();
            }},
        LibraryCase{"Pool",
            [](const parent::WorkerOptions& options) {
                parent::PoolOptions poolOptions;
                poolOptions.worker = options;
                parent::Pool pool(poolOptions);
                return ask(pool, "large").reply.size();
            }}),
    [](const auto& tested) { return std::string(tested.param.name); });

struct RunCase {
    const char* name;
    std::vector<std::string> options;
    std::string request;
    int replies;
    std::size_t replySize; // past the message's own bytes
    long boundKiB;         // on the peak's growth past a run with small messages
};

void PrintTo(const RunCase& c, std::ostream* out)
{
    *out << c.name;
}

class WorkerRunMemory : public ::testing::TestWithParam<RunCase> {};

// worker-run's peak once it has relayed the replies to `requests`; the
// script answers each with a message of `replySize` bytes.
long peakOfWorkerRun(const RunCase& c, std::size_t replySize)
{
    const std::string script = writeScript("for request in function() return receiveMessage() end do"
                                           " sendMessage(string.rep('x', "
        + std::to_string(replySize) + ")) end");
    std::vector<std::string> arguments = c.options;
    arguments.push_back(script);
    LiveRun run = startWorkerRun(arguments);
    std::string requests;
    for (int i = 0; i < c.replies; ++i) {
        requests += c.request;
    }
    writeAll(run.launched.input.get(), requests, 10s);
    const std::size_t expected = static_cast<std::size_t>(c.replies) * (replySize + c.replySize);
    EXPECT_EQ(readUpTo(run.launched.output.get(), expected, 30s).size(), expected) << c.name;
    // worker-run is still running, its input open.
    const long peak = statusKiB(std::to_string(run.launched.process.pid()), "VmHWM");
    run.launched.input.reset();
    EXPECT_EQ(run.launched.process.wait(10s), exitWith(ExitStatus::Finished)) << c.name;
    EXPECT_EQ(readUpTo(run.errors.get(), 256, 1s), "") << c.name;
    return peak;
}

TEST_P(WorkerRunMemory, HoldsALargeMessageAtMostOnce)
{
    const RunCase& c = GetParam();
    const long small = peakOfWorkerRun(c, 64);
    const long large = peakOfWorkerRun(c, std::size_t(frameKiB) << 10);
    EXPECT_LT(large - small, c.boundKiB) << "peak growth in KiB, past " << small << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Run, WorkerRunMemory,
    ::testing::Values(RunCase{"Lines", {}, "large\n", 1, 1, 13 * frameKiB / 10 + slackKiB},
        // Relayed as the bytes come, whatever the frame's size.
        RunCase{"Raw", {"--raw"}, frames({"large"}), 1, parent::frameHeaderSize, slackKiB},
        // Four replies at once at the most, one copy each.
        RunCase{"FourJobs", {"--jobs=4"}, "large\n", 4, 1, 4 * 13 * frameKiB / 10 + slackKiB}),
    [](const auto& tested) { return std::string(tested.param.name); });

} // namespace
} // namespace worker::testing
