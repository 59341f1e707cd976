// worker-run's options for the worker's process: confinement, limits,
// environment, working directory and where the script's output goes.

#include "confinement/landlock_ruleset.h"
#include "frames/frame_decoder.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

namespace worker::testing {
namespace {

// Runs worker-run with `options` on a script of `source`.
CommandResult workerRunScript(std::vector<std::string> options, const std::string& source, std::string_view input = "")
{
#if defined(__SANITIZE_ADDRESS__)
    // As allowSanitizer does for the library's tests, when Landlock is on.
    if (std::any_of(options.begin(), options.end(),
            [](const std::string& o) { return o.starts_with("--confine") || o.starts_with("--allow"); })) {
        // These go in front of the caller's options, so that whatever a test put last stays last.
        // The variable travels through --env because --confine clears the environment the worker
        // would otherwise inherit.
        options.insert(options.begin(), {"--allow-read=/proc", "--env", "ASAN_OPTIONS=detect_leaks=0"});
    }
#endif
    // Inserted after the sanitizer's options, so that the program's path still comes first: the
    // command reads worker-run, options, script.
    options.insert(options.begin(), WORKER_RUN_BINARY);
    options.push_back(writeScript(source));
    return runCommand(options, input);
}

TEST(WorkerRunControls, ConfineDeniesWhatTheLayersDenyAndSaysWhichHold)
{
    // This file is never run; the attempts below only try to open it, and its path is outside what
    // --confine alone lets the worker read.
    const std::string secret = writeScript("secret");
    const std::string attempts = "local f = io.open('" + secret
        + "') sendMessage(f and 'read' or 'no read')"
          " sendMessage(os.execute('exit 0') == 0 and 'ran' or 'no run')";
    // The same attempts without any option have to succeed first. Otherwise a missing file or
    // shell would look like a denial in the confined runs.
    const CommandResult free = workerRunScript({}, attempts);
    EXPECT_EQ(free.output, "read\nran\n");
    EXPECT_EQ(free.exit, exitWith(ExitStatus::Finished));

    // With --best-effort the report has to be the same as without it, so this test needs a machine
    // on which each of the layers can be set up.
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--confine", "--check-confinement"},
             {"--confine", "--best-effort", "--check-confinement"}}) {
        const CommandResult confined = workerRunScript(options, attempts);
        EXPECT_EQ(confined.output, "no read\nno run\n");
        // The whole text is compared, so a layer that is missing, added or reported in another
        // order fails the test. The Landlock ABI is asked of the running kernel, as it differs
        // between machines.
        EXPECT_EQ(confined.errors,
            "worker-run: confinement in force: new session, user namespace, no capabilities, cgroup v1,"
            " PID/IPC/UTS/cgroup namespaces, one exec, network namespace, mount box, no_new_privs, Landlock (ABI "
                + std::to_string(parent::LandlockRuleset::abi())
                + ", files and TCP), seccomp filter, cleared environment\n");
        EXPECT_EQ(confined.exit, exitWith(ExitStatus::Finished));
    }

    // An --allow-read without --confine is enough to turn Landlock on. The one file opens again,
    // while starting a shell stays denied.
    const CommandResult allowed = workerRunScript({"--allow-read=" + secret}, attempts);
    EXPECT_EQ(allowed.output, "read\nno run\n") << "the shell is not the worker, so Landlock keeps it from running";
}

TEST(WorkerRunControls, LimitsEndOrRefuseWhatGoesPastThem)
{
    // The loop never yields or receives, so only the limit can end it. A death by signal is
    // reported as 128 plus its number: SIGXCPU is 24 on x86, which makes 152.
    const CommandResult spinning = workerRunScript({"--cpu-limit=1"}, "while true do end");
    EXPECT_EQ(spinning.exit, ExitResult::exited(128 + SIGXCPU));
    EXPECT_EQ(spinning.errors, "worker-run: the worker was killed by its CPU time limit (SIGXCPU)\n");

    const std::string file = ::testing::TempDir() + "worker-run-fsize-" + std::to_string(::getpid());
    // 4096 bytes go past the 1024 allowed. Buffered output may fail in write or only in flush, so
    // the script takes the error from whichever reports it. That a reply arrives at all shows that
    // SIGXFSZ, whose default action kills the process, did not end the worker.
    const CommandResult writing = workerRunScript({"--file-size-limit=1K"},
        "local f = io.open('" + file
            + "', 'w') local ok, e = f:write(('x'):rep(4096))"
              " if ok then ok, e = f:flush() end sendMessage(tostring(e))");
    EXPECT_EQ(writing.output, "File too large\n");
    std::filesystem::remove(file);

#if !defined(__SANITIZE_ADDRESS__)
    // Not under AddressSanitizer, whose shadow memory takes more address
    // space than any limit leaves.
    const CommandResult allocating = workerRunScript(
        {"--memory-limit=64M", "--check-confinement"}, "sendMessage(select(2, pcall(string.rep, 'x', 2^28)))");
    // The string would take 2^28 bytes, 256 MiB against a limit of 64. pcall catches the failed
    // allocation, and select(2, ...) passes on its message, so here the worker lives on to answer.
    EXPECT_EQ(allocating.output, "not enough memory\n");
    EXPECT_EQ(allocating.errors, "worker-run: confinement in force: memory limit on the address space\n");
#endif
    // Under --confine the cgroup holds it, which counts the memory used,
    // and its OOM killer ends the worker.
    const CommandResult touching = workerRunScript({"--confine", "--memory-limit=64M"},
        "local parts = {} for i = 1, 32 do parts[i] = string.rep(string.char(i), 2^23) end sendMessage('all there')");
    // The script asks for 32 strings of 2^23 bytes, 8 MiB each and 256 MiB in all, four times the
    // limit. Each is filled with its own character, so no two are equal and Lua cannot share one
    // copy between them. The kill comes before the only sendMessage, hence no output.
    EXPECT_EQ(touching.output, "");
    EXPECT_EQ(touching.errors, "worker-run: the worker was killed by signal 9 (Killed)\n");
    EXPECT_EQ(touching.exit, ExitResult::exited(128 + SIGKILL));

    // Each thread runs sleep(30), so those already started still count as tasks while the next is
    // created. pthread_create returns its error instead of setting errno, which is why the result
    // goes straight to strerror. os.exit ends the process without waiting for the sleepers.
    const std::string threads = "local ffi = require('ffi') ffi.cdef[[int pthread_create(unsigned long *, const void *,"
                                " void *(*)(void *), void *); char *strerror(int); unsigned sleep(unsigned);]]"
                                " local thread = ffi.new('unsigned long[1]')"
                                " for i = 1, 20 do local e = ffi.C.pthread_create(thread, nil,"
                                " ffi.cast('void *(*)(void *)', ffi.C.sleep), ffi.cast('void *', 30))"
                                " if e ~= 0 then sendMessage(i .. ': ' .. ffi.string(ffi.C.strerror(e))) os.exit(0) end"
                                " end sendMessage('all started') os.exit(0)";
    // The reaper and the worker's main thread are two of the ten tasks.
    const CommandResult starting = workerRunScript({"--confine", "--tasks-limit=10", "--check-confinement"}, threads);
    // Ten tasks less the two already there leave eight threads, so the ninth pthread_create is the
    // first to fail, with EAGAIN.
    EXPECT_EQ(starting.output, "9: Resource temporarily unavailable\n");
    EXPECT_TRUE(starting.errors.ends_with(", cleared environment, tasks limit in the cgroup\n")) << starting.errors;
}

TEST(WorkerRunControls, AMemoryLimitTooSmallForTheWorkerToStartSaysWhatItNeeds)
{
    // The memory limit has to be the last option of each case, because the loop below replaces the
    // last one with the figure from the message. The status differs with how the start fails.
    const struct {
        const char* name;
        std::vector<std::string> options;
        int status;
    } cases[] = {
#if !defined(__SANITIZE_ADDRESS__)
        // The dynamic loader cannot map the libraries (status 127).
        {"the address space", {"--memory-limit=1M"}, 127},
        {"the address space of the jobs' workers", {"-j", "2", "--memory-limit=1M"}, 125},
#endif
        // The cgroup's OOM killer ends the worker, or its start fails.
        {"the cgroup", {"--confine", "--memory-limit=256K"}, 128 + SIGKILL},
    };
    // Group 1 is the limit that worker-run proposes, group 2 the one it was given.
    const std::regex said("worker-run: the memory limit is too small for the worker to start:"
                          " it starts under --memory-limit=([0-9]+[KM]), not (1M|256K)\n");
    // Replies once for each request, so a single line of input gives exactly one "started".
    const std::string answering = "while receiveMessage() do sendMessage('started') end";
    for (const auto& c : cases) {
        const CommandResult refused = workerRunScript(c.options, answering, "a\nb\n");
        std::smatch figure;
        ASSERT_TRUE(std::regex_search(refused.errors, figure, said)) << c.name << ": " << refused.errors;
        // regex_search lets other lines come before the message; this check makes sure that
        // nothing follows it.
        EXPECT_TRUE(refused.errors.ends_with(figure.str())) << c.name << ": " << refused.errors;
        EXPECT_EQ(refused.exit, ExitResult::exited(c.status)) << c.name;
        // The figure is one the worker starts under.
        std::vector<std::string> options = c.options;
        // If the message says 4M, for example, the case runs again with --memory-limit=4M in place
        // of its own limit and has to answer. A figure that is too low therefore fails here, even
        // if the message reads well.
        options.back() = "--memory-limit=" + figure[1].str();
        const CommandResult started = workerRunScript(options, answering, "a\n");
        EXPECT_EQ(started.output, "started\n") << c.name << ": " << started.errors;
        EXPECT_EQ(started.exit, exitWith(ExitStatus::Finished)) << c.name;
    }
}

TEST(WorkerRunControls, AConfinedScriptsErrorAndTracebackReachStandardError)
{
    // The box and Landlock hold the script in the script runner's place.
    const CommandResult run = workerRunScript({"--confine"}, "sendMessage(receiveMessage()) error('boom')", "a\n");
    // The reply sent before the error is still delivered, although the script fails right after
    // it.
    EXPECT_EQ(run.output, "a\n");
    // Under AddressSanitizer its words may come first.
    const std::regex said(R"(^([\s\S]*\n)?(/[^:\n]+):1: boom\nstack traceback:\n\t\[C\]: in function 'error'\n\t\2:1: in main)"
                          R"( chunk\nworker-run: the script failed while running, or called os\.exit\(3\) \(status 3\)\n$)");
    // Group 2 captures the script's path from the error line, and \2 requires the same path in the
    // traceback. The pattern is anchored at the end, so worker-run's own line about status 3 has
    // to come last.
    EXPECT_TRUE(std::regex_search(run.errors, said)) << run.errors;
    EXPECT_EQ(run.exit, exitWith(ExitStatus::RunFailed));
}

TEST(WorkerRunControls, DebiansLuaModulesLoadUnderConfine)
{
    // lua-cjson: a C module in the lua/5.1 library directory, and a Lua one
    // in /usr/share/lua/5.1.
    const CommandResult run = workerRunScript({"--confine"},
        "local cjson = require('cjson') require('cjson.util') sendMessage(cjson.encode({receiveMessage()}))", "a\n");
    // The request comes back as a JSON array of one string, which shows that the C module was
    // loaded and also works.
    EXPECT_EQ(run.output, "[\"a\"]\n");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.exit, exitWith(ExitStatus::Finished));
}

TEST(WorkerRunControls, EnvironmentAndWorkingDirectory)
{
    // tostring turns an unset variable into the word nil, so that unset and empty give different
    // replies.
    const std::string script = "sendMessage(tostring(os.getenv('GIVEN')) .. ' ' .. tostring(os.getenv('HOME')))";
    // HOME has to be set where the tests run, as two expected outputs are built from it. When a
    // name is given twice the last value wins, so GIVEN is 2, and a variable given before
    // --confine survives the clearing as well.
    const struct {
        std::vector<std::string> options;
        std::string output;
    } cases[] = {
        {{"--env", "GIVEN=1"}, "1 " + std::string(std::getenv("HOME")) + "\n"},
        {{"--clear-env"}, "nil nil\n"},
        {{"--clear-env", "--env", "GIVEN=1", "--env", "GIVEN=2", "--env=HOME=/x"}, "2 /x\n"},
        // --confine starts from PATH alone, unless --keep-env.
        {{"--confine", "--env", "GIVEN=1"}, "1 nil\n"},
        {{"--env", "GIVEN=1", "--confine", "--keep-env"}, "1 " + std::string(std::getenv("HOME")) + "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(workerRunScript(c.options, script).output, c.output);
    }

    // The process id in the name keeps test processes that run at the same time out of each
    // other's directories.
    const std::filesystem::path directory = ::testing::TempDir() + "worker-run-chdir-" + std::to_string(::getpid());
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "here.txt") << "found";
    // The relative name is the point: it opens only if the worker's working directory is the one
    // given.
    const std::string reading = "sendMessage(io.open('here.txt'):read('*a'))";
    EXPECT_EQ(workerRunScript({"--chdir=" + directory.string()}, reading).output, "found\n");
    // In the box too, where a relative path to allow is taken from there.
    EXPECT_EQ(workerRunScript({"--confine", "--chdir=" + directory.string(), "--allow-read=here.txt"}, reading).output,
        "found\n");
    std::filesystem::remove_all(directory);
}

// worker-run loads a script that failed to load in the worker again to say
// why, and a relative path must then mean what it meant to the worker.
TEST(WorkerRunControls, LoadFailuresUnderChdirSayWhatARunFromInsideTheDirectorySays)
{
    const std::filesystem::path directory
        = ::testing::TempDir() + "worker-run-chdir-load-" + std::to_string(::getpid());
    // A directory given as the script can be opened but not read, which gives another message than
    // a missing file.
    std::filesystem::create_directories(directory / "folder");
    std::ofstream(directory / "syntax.lua") << "local = 1";
    const std::string failed = "worker-run: the script failed to load (status 2): ";
    const struct {
        std::string script;
        std::string errors;
    } cases[] = {
        {"syntax.lua", failed + "syntax.lua:1: '<name>' expected near '='\n"},
        {"folder", failed + "cannot read folder: Is a directory\n"},
        {"missing.lua", failed + "cannot open missing.lua: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        // env -C changes the directory before worker-run starts. This run is the reference: the
        // expected text has to hold for it as well as for the run with --chdir.
        const CommandResult inside
            = runCommand({"/usr/bin/env", "-C", directory.string(), WORKER_RUN_BINARY, c.script}, "");
        EXPECT_EQ(inside.errors, c.errors);
        const CommandResult changed = runCommand({WORKER_RUN_BINARY, "--chdir=" + directory.string(), c.script}, "");
        EXPECT_EQ(changed.exit, exitWith(ExitStatus::LoadFailed)) << c.script;
        // The messages name the script as it was given, syntax.lua for example, without the
        // directory in front.
        EXPECT_EQ(changed.errors, c.errors);
    }
    std::filesystem::remove_all(directory);
}

TEST(WorkerRunControls, ScriptOutputGoesWhereItIsSent)
{
    // Without buffering, "printed" is written before the message is sent. With it, the text could
    // stay in the worker until exit and come after the message in the cases where both share
    // standard output.
    const std::string script = "io.stdout:setvbuf('no') print('printed') sendMessage('message')";
    // In raw mode the reply is this frame alone, with no newline added, so the expected outputs
    // join it directly to the printed line.
    const std::string frame = parent::encodeFrame("message");
    const struct {
        std::vector<std::string> options;
        std::string output;
        std::string errors;
    } cases[] = {
        {{}, "printed\nmessage\n", ""},
        {{"--script-output=stderr"}, "message\n", "printed\n"},
        {{"--script-output=null"}, "message\n", ""},
        // Raw mode keeps its standard output for frames.
        {{"--raw"}, frame, "printed\n"},
        {{"--raw", "--script-output=stdout"}, "printed\n" + frame, ""},
    };
    // The three results are checked together, so text that lands in the wrong stream shows up both
    // where it is missing and where it is too much.
    for (const auto& c : cases) {
        const CommandResult run = workerRunScript(c.options, script);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.errors, c.errors);
        EXPECT_EQ(run.exit, exitWith(ExitStatus::Finished));
    }
}

// The texts of the values it refuses are tested in-process (run_options_test).
TEST(WorkerRunControls, APathThatCannotBeAllowedFailsTheStart)
{
    const CommandResult missing = workerRunScript({"--allow-write=/no/such/path"}, "");
    EXPECT_EQ(
        missing.errors, "worker-run: cannot give the worker access to /no/such/path: No such file or directory\n");
    // 125 is the status for a start that worker-run itself could not complete, apart from the
    // statuses of a script that fails to load or run.
    EXPECT_EQ(missing.exit, ExitResult::exited(125));
}

} // namespace
} // namespace worker::testing
