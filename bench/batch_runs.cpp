/*
 * Times worker-run against other ways of answering the same lines and turns the times into table
 * rows. Both measures write their input files first, describe each way as a set of commands, then
 * go through the rounds, where runRound times a way and at once checks what it wrote. A wrong or
 * missing answer throws, so no rows are returned from a measure with a failed check. The check has
 * to follow its run directly, because several ways share one output file and the next run replaces
 * it.
 */
#include "batch_runs.h"

#include "commands_on_files.h"
#include "temporary_directory.h"
#include "watchdog.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace worker::bench {
namespace {

namespace fs = std::filesystem;

const std::string jsonScript = BENCH_SCRIPTS "/json.lua";
const std::string jsonFilter = BENCH_SCRIPTS "/json_filter.lua";
const std::string spinScript = BENCH_SCRIPTS "/pool.lua";
const std::string spinFilter = BENCH_SCRIPTS "/spin_filter.lua";

// About 2 s of work for each job at ~200 µs a line: long enough that
// starting the processes counts for little.
constexpr std::size_t linesPerJob = 10000;

// One way of taking the lines through, and its times.
struct Way {
    std::vector<CommandOnFiles> commands;
    // One entry for each round, in order, so entry r of the ways compared comes from the same
    // round.
    std::vector<double> seconds;
};

// Runs each of `ways` once, starting one further along each round, so that
// a burst of noise falls on all of them; `check` looks at each run's
// outputs.
void runRound(const std::vector<Way*>& ways, int round, const fs::path& directory,
    const std::function<void(const std::vector<CommandOnFiles>&)>& check)
{
    for (std::size_t i = 0; i < ways.size(); ++i) {
        // With three ways, round 1 takes them in the order 1, 2, 0, and round 3 starts at 0 again.
        Way& way = *ways[(static_cast<std::size_t>(round) + i) % ways.size()];
        // Rearmed before each run and not once a round: a single run may take up most of the
        // watchdog's time.
        rearmWatchdog();
        way.seconds.push_back(runTogether(way.commands, directory));
        // The outputs are read back after the clock has stopped, so checking adds nothing to the
        // recorded time.
        check(way.commands);
    }
}

// Puts a space between groups of three digits, counted from the right: for 10000 it goes in before
// i = 2, where three digits remain, giving "10 000".
std::string grouped(std::size_t count)
{
    const std::string digits = std::to_string(count);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Without i > 0, a length divisible by three, such as the six digits of 200000, would
        // begin with a space.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            text += ' ';
        }
        text += digits[i];
    }
    return text;
}

// For n = 1234 the line ends in "v":234.25. That value repeats every 1000 lines, but n stays
// unique, which lets checkJson tell the answers apart.
std::string jsonLine(std::size_t n)
{
    const std::string number = std::to_string(n);
    return "{\"n\":" + number + ",\"name\":\"item" + number
        + "\",\"tags\":[\"a\",\"b\",\"c\"],\"v\":" + std::to_string(n % 1000) + ".25}";
}

// Every line of the output has the n of one input line plus one, and every
// input line has its answer.
void checkJson(const fs::path& output, std::size_t lines)
{
    // Slot 0 stays unused, as valid answers run from 1 to `lines`.
    std::vector<bool> seen(lines + 1);
    std::size_t count = 0;
    std::ifstream file(output);
    for (std::string line; std::getline(file, line); ++count) {
        const std::size_t field = line.find("\"n\":");
        std::size_t n = 0;
        // The order of the tests matters: the offset is used only when the field was found, and
        // seen[n] is read only once n is known to be in range. Answers may come in any order, but
        // a second one with the same n is refused.
        if (field == std::string::npos
            || std::from_chars(line.data() + field + 4, line.data() + line.size(), n).ec != std::errc() || n == 0
            || n > lines || seen[n]) {
            throw std::runtime_error("a JSON answer is wrong: " + line.substr(0, 200));
        }
        seen[n] = true;
    }
    // Exactly `lines` distinct numbers between 1 and `lines` leave no input line unanswered.
    if (count != lines) {
        throw std::runtime_error(std::to_string(count) + " JSON answers to " + std::to_string(lines) + " lines");
    }
}

// Adds up the lines of all outputs, so one command answering everything and several answering a
// share each are held to the same total. Which answer belongs to which line is not checked.
void checkLineCount(const std::vector<CommandOnFiles>& commands, std::size_t lines)
{
    std::size_t count = 0;
    for (const CommandOnFiles& command : commands) {
        std::ifstream file(command.output);
        for (std::string line; std::getline(file, line);) {
            if (line.empty()) {
                throw std::runtime_error(command.argv.front() + " answered a line with an empty one");
            }
            ++count;
        }
    }
    if (count != lines) {
        throw std::runtime_error(std::to_string(count) + " answers to " + std::to_string(lines) + " lines");
    }
}

PoolRow secondsRow(std::string measure, const Way& value, const Way* baseline, std::string aim)
{
    // Without a baseline the row gets an empty second set of times and no aim, whatever aim was
    // passed.
    return {std::move(measure) + " (s)", value.seconds, baseline ? baseline->seconds : std::vector<double>{}, 1, 2,
        baseline ? std::move(aim) : ""};
}

} // namespace

std::string withoutParallel()
{
    if (::access(PARALLEL_COMMAND, X_OK) != 0) {
        return "GNU parallel is not installed (tools/setup -DWORKER_BENCHMARKS=ON installs it)";
    }
    return {};
}

std::vector<PoolRow> jsonLines(int rounds, bool withParallel)
{
    constexpr std::size_t lines = 200000;
    const testing::TemporaryDirectory directory("worker-pool-bench");
    const fs::path input = directory.path() / "json";
    const fs::path output = directory.path() / "answers";
    {
        // The enclosing block closes the file, which flushes its last lines before a command reads
        // it.
        std::ofstream file(input);
        for (std::size_t n = 0; n < lines; ++n) {
            file << jsonLine(n) << '\n';
        }
    }
    Way eight{{{{WORKER_RUN_BINARY, "--jobs=8", jsonScript}, input, output}}, {}};
    Way oneAtATime{{{{WORKER_RUN_BINARY, "--jobs=1", "--pipeline=1", jsonScript}, input, output}}, {}};
    Way streaming{{{{WORKER_RUN_BINARY, jsonScript}, input, output}}, {}};
    Way parallel{{{{PARALLEL_COMMAND, "--will-cite", "--pipe", "-j8", LUAJIT_COMMAND, jsonFilter}, input, output}}, {}};
    // Held by pointer, so that the times runRound adds land in the locals the rows are built from.
    std::vector<Way*> ways{&eight, &oneAtATime, &streaming};
    if (withParallel) {
        ways.push_back(&parallel);
    }
    for (int round = 0; round < rounds; ++round) {
        runRound(ways, round, directory.path(),
            [](const std::vector<CommandOnFiles>& commands) { checkJson(commands.front().output, lines); });
    }
    const std::string measure = "worker-run --jobs=8, " + grouped(lines) + " JSON lines";
    std::vector<PoolRow> rows{secondsRow(measure + ", against --jobs=1 --pipeline=1", eight, &oneAtATime, "≤ 0.33")};
    if (withParallel) {
        rows.push_back(secondsRow(measure + ", against parallel --pipe -j8 luajit", eight, &parallel, "≤ 1"));
    }
    rows.push_back(secondsRow("worker-run without --jobs, " + grouped(lines) + " JSON lines", streaming, nullptr, ""));
    return rows;
}

std::vector<PoolRow> cpuLines(std::size_t cpus, int rounds, bool withParallel)
{
    const std::string request = spinRequest();
    // The set drops repeats: 8 CPUs give 1, 4 and 7, while 2 CPUs give only 1. `cpus` must be at
    // least 1, since 0 - 1 would wrap round to a huge count.
    const std::set<std::size_t> jobCounts{1, std::max<std::size_t>(1, cpus / 2), std::max<std::size_t>(1, cpus - 1)};
    const testing::TemporaryDirectory directory("worker-pool-bench");
    const fs::path output = directory.path() / "answers";
    struct Runs {
        std::size_t jobs = 0;
        Way workerRun, filters, parallel;
    };
    std::vector<Runs> runs;
    for (const std::size_t jobs : jobCounts) {
        const std::string n = std::to_string(jobs);
        const fs::path input = directory.path() / ("spin-" + n);
        std::ofstream all(input);
        // This reference holds only until the next emplace_back, which may move the elements.
        // Pointers to the ways are taken further down, once `runs` has stopped growing.
        Runs& these = runs.emplace_back();
        these.jobs = jobs;
        these.workerRun.commands = {{{WORKER_RUN_BINARY, "--jobs=" + n, spinScript}, input, output}};
        these.parallel.commands
            = {{{PARALLEL_COMMAND, "--will-cite", "--pipe", "--block", "8k", "-j" + n, LUAJIT_COMMAND, spinFilter},
                input, output}};
        // The filters each get their share as a file of its own, all at once.
        for (std::size_t job = 0; job < jobs; ++job) {
            const std::string name = "spin-" + n + "-" + std::to_string(job);
            std::ofstream share(directory.path() / name);
            for (std::size_t line = 0; line < linesPerJob; ++line) {
                share << request << '\n';
                // The whole file and the shares hold equal work: for 4 jobs, 40 000 lines in
                // spin-4 and 10 000 in each of four shares. All are closed by the end of this job
                // count's turn, before any run starts.
                all << request << '\n';
            }
            // The filters run at the same time, so each needs an output of its own; worker-run and
            // parallel run one after the other and can share one.
            these.filters.commands.push_back(
                {{LUAJIT_COMMAND, spinFilter}, directory.path() / name, directory.path() / (name + "-answers")});
        }
    }
    for (int round = 0; round < rounds; ++round) {
        for (Runs& these : runs) {
            std::vector<Way*> ways{&these.workerRun, &these.filters};
            if (withParallel) {
                ways.push_back(&these.parallel);
            }
            runRound(ways, round, directory.path(), [&these](const std::vector<CommandOnFiles>& commands) {
                checkLineCount(commands, these.jobs * linesPerJob);
            });
        }
    }
    std::vector<PoolRow> rows;
    for (const Runs& these : runs) {
        const std::string measure = "worker-run --jobs=" + std::to_string(these.jobs) + ", "
            + grouped(these.jobs * linesPerJob) + " lines of ~200 µs of Lua work";
        const std::string filters = std::to_string(these.jobs) + " luajit filter" + (these.jobs == 1 ? "" : "s");
        rows.push_back(secondsRow(measure + ", against " + filters, these.workerRun, &these.filters, "≤ 1.11"));
        if (withParallel) {
            rows.push_back(secondsRow(measure + ", against parallel --pipe --block 8k -j" + std::to_string(these.jobs),
                these.workerRun, &these.parallel, "≤ 1"));
        }
    }
    return rows;
}

} // namespace worker::bench
