// worker-run --joblog and --resume end to end: the log's lines, and a run
// stopped half way that a second run with the same log completes.

#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace worker::testing {
namespace {

// Answers each line with "re:" and it after `ms` milliseconds; fails on "7".
std::string answering(int ms)
{
    return writeScript("while true do local m = receiveMessage() if m == nil then break end"
                       " if m == '7' then error('seven') end sleep("
        + std::to_string(ms) + ") sendMessage('re:' .. m) end");
}

std::string numberedLines(int count)
{
    std::string lines;
    for (int i = 1; i <= count; ++i) {
        lines += std::to_string(i) + "\n";
    }
    return lines;
}

std::vector<std::vector<std::string>> logLines(const std::string& path)
{
    std::vector<std::vector<std::string>> lines;
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) {
            fields.push_back(field);
        }
        // getline drops an empty last field.
        if (line.ends_with('\t')) {
            fields.emplace_back();
        }
        lines.push_back(fields);
    }
    return lines;
}

TEST(WorkerRunJobLog, HasALineForEachRequestSayingHowItWent)
{
    const std::string log = writeScript("");
    std::filesystem::remove(log);
    const CommandResult run
        = runCommand({WORKER_RUN_BINARY, "-j", "1", "--joblog=" + log, answering(0)}, numberedLines(8));
    EXPECT_EQ(run.output, "re:1\nre:2\nre:3\nre:4\nre:5\nre:6\nre:8\n");
    EXPECT_EQ(run.exit, ExitResult::exited(1));
    const auto lines = logLines(log);
    ASSERT_EQ(lines.size(), 9U);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"Seq", "Line", "Start", "Runtime", "Pid", "Host", "Result", "Reason"}));
    std::set<std::string> pids;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto& fields = lines[i];
        ASSERT_EQ(fields.size(), 8U) << i;
        EXPECT_EQ(fields[0], std::to_string(i));
        EXPECT_EQ(fields[1], std::to_string(i));
        EXPECT_NEAR(std::stod(fields[2]), static_cast<double>(::time(nullptr)), 30) << fields[2];
        EXPECT_LT(std::stod(fields[3]), 10) << fields[3];
        EXPECT_GT(std::stoi(fields[4]), 0);
        pids.insert(fields[4]);
        EXPECT_EQ(fields[5], "local");
        EXPECT_EQ(fields[6], i == 7 ? "failed" : "replied");
        EXPECT_EQ(fields[7],
            i == 7 ? "the worker ended first: the script failed while running, or called os.exit(3) (status 3)" : "");
    }
    // The one worker until line 7 killed it, then its replacement.
    EXPECT_EQ(pids.size(), 2U);
    std::filesystem::remove(log);
}

TEST(WorkerRunJobLog, ResumeCompletesARunStoppedHalfWayWithEveryLineAnsweredOnce)
{
    const std::string directory = std::filesystem::path(writeScript("")).parent_path();
    const std::string input = directory + "/input";
    const std::string output = directory + "/output";
    const std::string log = directory + "/log";
    std::ofstream(input) << numberedLines(400);
    const std::string script = answering(5);
    const auto run = [&](const std::string& options) {
        return std::string(WORKER_RUN_BINARY) + " -j 4 --joblog=" + log + options + " " + script + " < " + input
            + " >> " + output;
    };
    // The first run is stopped once 100 replies are out; the second resumes.
    const CommandResult runs = runCommand({"/bin/bash", "--norc", "-c",
                                              run("") + " & first=$!; until (($(wc -l < " + output
                                                  + ") >= 100)); do sleep 0.01; done; kill -TERM $first; wait $first;"
                                                    " echo $?; "
                                                  + run(" --resume") + "; echo $?"},
        "", 20s);
    // Line 7 fails in each run, so each ends 1 (the first stopped, 143).
    EXPECT_EQ(runs.output, "143\n1\n");
    std::string expected;
    for (int i = 1; i <= 400; ++i) {
        expected += i == 7 ? "" : "re:" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(readFile(output), expected);
    // Each line replied to once in all; the second run, whose requests are
    // numbered from 1 again, did the rest.
    std::multiset<std::string> replied;
    std::vector<std::size_t> repliedInRun;
    for (const auto& fields : logLines(log)) {
        ASSERT_EQ(fields.size(), 8U);
        if (fields[0] == "1") {
            repliedInRun.push_back(0);
        }
        if (fields[6] == "replied") {
            replied.insert(fields[1]);
            ++repliedInRun.back();
        }
    }
    ASSERT_EQ(repliedInRun.size(), 2U);
    EXPECT_GE(repliedInRun[0], 99U);
    EXPECT_GT(repliedInRun[1], 0U);
    EXPECT_EQ(replied.size(), 399U);
    EXPECT_EQ(std::set<std::string>(replied.begin(), replied.end()).size(), 399U);
    for (const std::string& file : {input, output, log}) {
        std::filesystem::remove(file);
    }
}

} // namespace
} // namespace worker::testing
