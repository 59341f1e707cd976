// The process controls through the real worker: environment, working
// directory, standard streams and their capture, resource limits, the death
// signal, and what a parent learns of the confinement in force.

#include "confinement/landlock_ruleset.h"
#include "processes.h"
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iomanip>
#include <mutex>
#include <seccomp.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace worker::testing {
namespace {

using parent::Confinement;
using parent::ProcessControls;
using parent::ScriptStream;
using parent::StreamTarget;

// Runs `source` under `controls` and returns its one message.
std::string reply(const std::string& source, const ProcessControls& controls)
{
    // The script ends of its own accord, so input is closed before the reply is read. A worker
    // that ends without sending gives an empty optional, which becomes "no message" and fails the
    // caller's comparison with a readable text.
    auto options = optionsFor(writeScript(source));
    options.controls = controls;
    parent::WorkerProcess worker(options);
    worker.closeInput();
    const auto message = worker.receive();
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished)) << source;
    return message.value_or("no message");
}

// One script serves every case. Its message holds three variables, with nil for an unset one, and
// then the number of entries, so a stray variable shows even when its name is not asked for.
TEST(ProcessControls, EnvironmentIsInheritedEmptiedOrGivenExactly)
{
    ASSERT_EQ(::setenv("WORKER_TEST_INHERITED", "from the parent", 1), 0);
    // Each entry in /proc/self/environ ends in a NUL byte, which %z matches, so n counts entries:
    // GIVEN=a=b and OTHER= give 2. The first = alone separates name from value, hence a=b for
    // GIVEN.
    const std::string script
        = "local n = 0 for _ in io.open('/proc/self/environ'):read('*a'):gmatch('%z') do n = n + 1 end"
          " sendMessage(tostring(os.getenv('WORKER_TEST_INHERITED')) .. ' / '"
          " .. tostring(os.getenv('GIVEN')) .. ' / ' .. tostring(os.getenv('PATH')) .. ' / ' .. n)";
    const struct {
        // No value and an empty list differ: nullopt leaves the choice to cleared, while an empty
        // list gives the worker no variables at all.
        std::optional<std::vector<std::string>> environment;
        bool cleared; // Confinement::clearEnvironment
        // The whole message, except for the inherited case, where it is only the beginning.
        std::string seen;
    } cases[] = {
        {std::nullopt, false, "from the parent / nil / "},
        {std::vector<std::string>{}, false, "nil / nil / nil / 0"},
        {std::vector<std::string>{"GIVEN=a=b", "OTHER="}, false, "nil / a=b / nil / 2"},
        // Cleared, the worker gets only a fixed PATH, or what is given.
        {std::nullopt, true, "nil / nil / /usr/bin:/bin / 1"},
        {std::vector<std::string>{"GIVEN=a=b"}, true, "nil / a=b / nil / 1"},
    };
    for (const auto& c : cases) {
        ProcessControls controls;
        controls.environment = c.environment;
        controls.confinement.clearEnvironment = c.cleared;
        const std::string seen = reply(script, controls);
        // What is inherited depends on the machine running the test: its PATH and its number of
        // variables cannot be written into the table, so that case compares only the start of the
        // message.
        if (c.environment || c.cleared) {
            EXPECT_EQ(seen, c.seen);
        } else {
            EXPECT_TRUE(seen.starts_with(c.seen)) << seen;
        }
    }
    ::unsetenv("WORKER_TEST_INHERITED");
}

// The script is named, and opens its data, by relative path only, so a reply proves that both were
// looked up in the given directory and not in the test's own.
TEST(ProcessControls, WorkingDirectoryHoldsTheScriptAndItsFiles)
{
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::filesystem::path directory = ::testing::TempDir() + "worker-cwd-" + std::to_string(::getpid());
    std::filesystem::create_directories(directory);
    std::filesystem::copy_file(writeScript("sendMessage(io.open('data.txt'):read('*a'))"), directory / "script.lua",
        std::filesystem::copy_options::overwrite_existing);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a worker reads it.
    std::ofstream(directory / "data.txt") << "beside the script";

    auto options = optionsFor("script.lua");
    options.controls.workingDirectory = directory.string();
    const struct {
        const char* confinement;
        Confinement layers;
    } cases[] = {
        {"none", {}},
        {"Landlock",
            [] {
                Confinement landlock;
                landlock.fileSystem = true;
                return landlock;
            }()},
        // The box holds the working directory at its own path.
        {"every layer", Confinement::full()},
    };
    for (const auto& c : cases) {
        // Relative paths to allow follow the working directory.
        options.controls.confinement = c.layers;
        // Set after the layers are assigned, because that assignment replaces the whole
        // Confinement, its list of readable paths included.
        options.controls.confinement.allowRead = {"data.txt"};
        allowSanitizer(options.controls);
        parent::WorkerProcess worker(options);
        worker.closeInput();
        EXPECT_EQ(worker.receive(), "beside the script") << c.confinement;
        EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
    }
    std::filesystem::remove_all(directory);
}

TEST(ProcessControls, StreamsGoToNullAFileOrADescriptor)
{
    // writeScript serves here only to make a temporary file: its text becomes the worker's
    // standard input, and the names of the two other files are derived from its path.
    const std::string input = writeScript("first line\n");
    const std::string output = input + ".out";
    const std::string errors = input + ".err";
    ProcessControls controls;
    controls.standardInput = StreamTarget::file(input);
    controls.standardOutput = StreamTarget::file(output);
    // errorsFile owns the descriptor until the test ends. It has to stay open that long, since
    // controls still refers to it when the second worker starts.
    const parent::UniqueFd errorsFile(::open(errors.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    controls.standardError = StreamTarget::duplicateOf(errorsFile.get());
    // The script does not flush what it writes with io.write. The file can be read straight
    // afterwards because reply returns only once the worker has exited, by which time its buffers
    // are written out.
    EXPECT_EQ(reply("io.write('out') io.stderr:write('err') sendMessage(io.read('*l'))", controls), "first line");
    EXPECT_EQ(readFile(output), "out");
    EXPECT_EQ(readFile(errors), "err");

    // Standard error keeps its target, and the other two change. Reading from the null device
    // meets the end of input at once, so io.read returns nil, and the output file must still hold
    // only the first run's text.
    controls.standardInput = StreamTarget::null();
    controls.standardOutput = StreamTarget::null();
    EXPECT_EQ(reply("io.write('gone') sendMessage(tostring(io.read('*l')))", controls), "nil");
    EXPECT_EQ(readFile(output), "out") << "a file target is appended to, and only when it is one";

    auto options = optionsFor(writeScript(""));
    options.controls.standardOutput = StreamTarget::capture();
    EXPECT_THROW(parent::WorkerProcess{options}, std::invalid_argument) << "no handler";
    // With a handler in place, capturing the output is acceptable, which leaves the captured
    // standard input as the one thing to refuse.
    options.controls.onScriptOutput = [](ScriptStream, std::string_view) {};
    options.controls.standardInput = StreamTarget::capture();
    EXPECT_THROW(parent::WorkerProcess{options}, std::invalid_argument) << "standard input";
}

TEST(ProcessControls, CapturedOutputArrivesLineByLineWithoutHoldingUpMessages)
{
    // Guards lines, as the handler may be called on another thread than the one running the test
    // body.
    std::mutex mutex;
    std::vector<std::pair<ScriptStream, std::string>> lines;
    ProcessControls controls;
    controls.standardOutput = StreamTarget::capture();
    controls.standardError = StreamTarget::capture();
    // The line arrives as a view, and emplace_back builds a string of its own from it, so nothing
    // kept here depends on the caller's buffer after the call.
    controls.onScriptOutput = [&](ScriptStream stream, std::string_view line) {
        const std::lock_guard lock(mutex);
        lines.emplace_back(stream, line);
    };
    // A megabyte printed before the message: far more than a pipe holds, so
    // the message comes only if the library reads the output meanwhile.
    auto options = optionsFor(writeScript("for i = 1, 1024 do print(('%04d'):format(i) .. ('.'):rep(1019)) end"
                                          " io.stderr:write('to stderr\\n\\nlong ', ('x'):rep(70000))"
                                          " io.stdout:write('last, unended') io.stdout:flush()"
                                          " sendMessage('done') receiveMessage()"));
    options.controls = controls;
    parent::WorkerProcess worker(options);
    EXPECT_EQ(worker.receive(), "done");
    // Closed only now, unlike in reply: the script waits in receiveMessage after sending, so
    // "done" is received while the worker is still running, and this is what lets it finish.
    worker.closeInput();
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));

    // The last piece of output has no newline to complete it, so the lines are examined only after
    // the worker's exit.
    const std::lock_guard lock(mutex);
    std::vector<std::string> output, errors;
    // Only the order within a stream is checked. Nothing fixes how lines of the two streams
    // interleave, so they are separated before the comparison.
    for (const auto& [stream, line] : lines) {
        (stream == ScriptStream::Output ? output : errors).push_back(line);
    }
    // The 1024 printed lines and the unended piece after them.
    ASSERT_EQ(output.size(), 1025u);
    for (std::size_t i = 0; i < 1024; ++i) {
        // Four digits and 1019 dots make 1023 characters. The newline, which is not passed on,
        // brings each line to 1024 bytes and the whole to 1024 * 1024.
        EXPECT_EQ(output[i].size(), 1023u);
        // The script counts from 1, so the line at index 0 starts with 0001 and the one at index
        // 1023 with 1024. A lost or reordered line shows here.
        EXPECT_EQ(output[i].substr(0, 4), (std::ostringstream() << std::setw(4) << std::setfill('0') << i + 1).str());
    }
    EXPECT_EQ(output[1024], "last, unended");
    const std::string longLine = "long " + std::string(70000, 'x');
    // The empty line between the two newlines counts as a line. The long one has 70005 characters
    // and is cut at maxCapturedLine with nothing dropped; expecting exactly two pieces holds only
    // while that constant is at least 35003 and below 70005.
    const std::vector<std::string> expectedErrors{
        "to stderr", "", longLine.substr(0, parent::maxCapturedLine), longLine.substr(parent::maxCapturedLine)};
    EXPECT_EQ(errors, expectedErrors);
}

// The script walks the resources in numerical order, which fixes the order of the expected text.
// It leaves out a named limit whose soft value is 2^40 or more, so an unlimited one does not
// appear.
TEST(ProcessControls, ResourceLimitsReachTheWorker)
{
    // The script reports each limit as soft/hard, as getrlimit gives them.
    const std::string script = R"(
        local ffi = require('ffi')
        ffi.cdef('struct rlimit { uint64_t soft, hard; }; int getrlimit(int resource, struct rlimit *limit);')
        local names = {[0] = 'cpu', [1] = 'fsize', [4] = 'core', [6] = 'nproc', [7] = 'nofile', [9] = 'as'}
        local seen = {}
        for resource = 0, 9 do
          local limit = ffi.new('struct rlimit')
          ffi.C.getrlimit(resource, limit)
          if names[resource] and limit.soft < 2^40 then
            seen[#seen + 1] = names[resource] .. '=' .. tonumber(limit.soft) .. '/' .. tonumber(limit.hard)
          end
        end
        sendMessage(table.concat(seen, ' '))
    )";
    ProcessControls controls;
    // The one limit whose hard value differs from its soft value: 30 is reported as 30/31. The
    // soft limit brings a signal that a process can handle, the hard one a kill.
    controls.limits.cpuSeconds = 30;
    controls.limits.openFiles = 40;
    controls.limits.fileSize = 1 << 20;
    controls.limits.processes = 50;
    controls.limits.noCoreDumps = true;
    std::string expected = "cpu=30/31 fsize=1048576/1048576 core=0/0 nproc=50/50 nofile=40/40";
#if !defined(__SANITIZE_ADDRESS__)
    // Not under AddressSanitizer, whose shadow memory takes more address
    // space than any limit leaves.
    controls.limits.addressSpace = 1ULL << 32;
    // 1ULL << 32 is 4294967296, which is below the script's cut-off of 2^40 and so is reported. It
    // is appended because the address space has the highest number in the script's table.
    expected += " as=4294967296/4294967296";
#endif
    EXPECT_EQ(reply(script, controls), expected);

    // Drops the limits of the first part, so that only the one on descriptors can make the script
    // fail.
    controls.limits = {};
    // A limit of 8 allows descriptors 0 to 7, the range the script counts over. It fetches the
    // error text before the fcntl and close calls, which could change errno, and the last entry in
    // opened is the failed, negative result.
    controls.limits.openFiles = 8;
    // Once opening fails, every descriptor number below the limit is taken.
    // The script closes what it opened, leaving room for what the worker
    // opens at its exit (AddressSanitizer's leak check does).
    EXPECT_EQ(
        reply("local ffi = require('ffi') ffi.cdef('int open(const char *path, int flags);"
              " int close(int fd); int fcntl(int fd, int command, ...); char *strerror(int error);')"
              " local opened = {} repeat opened[#opened + 1] = ffi.C.open('/dev/null', 0) until opened[#opened] < 0"
              " local e = ffi.string(ffi.C.strerror(ffi.errno()))"
              " local open = 0 for fd = 0, 7 do if ffi.C.fcntl(fd, 1) >= 0 then open = open + 1 end end"
              " for _, fd in ipairs(opened) do ffi.C.close(fd) end sendMessage(open .. ' ' .. e)",
            controls),
        "8 Too many open files");
}

TEST(ProcessControls, AWorkerAskedToDiesWithItsParent)
{
    // The false case is the control: it shows that a worker running this script outlives its
    // parent when not asked to die, so the death in the true case comes from the option.
    for (const bool dieWithParent : {true, false}) {
        // The parent starts the worker, says its id, and is killed.
        const std::string said = inChildProcess([&](int out) {
            // The script loops without receiving messages, so it does not end by noticing that its
            // input has closed.
            auto options = optionsFor(writeScript("while true do sleep(1000) end"));
            options.controls.dieWithParent = dieWithParent;
            parent::WorkerProcess* worker = new parent::WorkerProcess(options); // never destroyed: the process dies
            const std::string pid = std::to_string(worker->pid());
            // Has to precede the kill, after which nothing in this process runs. If the write
            // fails, said is empty and the assertion below stops the test before std::stoi would
            // throw on it.
            [[maybe_unused]] const ssize_t written = ::write(out, pid.data(), pid.size());
            ::kill(::getpid(), SIGKILL);
        });
        ASSERT_FALSE(said.empty());
        const WatchedProcess worker(std::stoi(said));
        if (dieWithParent) {
            EXPECT_TRUE(worker.ended(5s)) << "the worker outlived its parent";
        } else {
            // Checked first, so that the "not ended" expected next is about a process that really
            // was being watched.
            ASSERT_TRUE(worker.watched());
            EXPECT_FALSE(worker.ended(200ms)) << "the worker died with its parent unasked";
        }
    }
}

TEST(ProcessControls, TheLayersInForceAreReported)
{
    auto options = optionsFor(writeScript(""));
    {
        // The baseline: with no layer asked for, the report equals a default-constructed
        // ConfinementInForce.
        parent::WorkerProcess worker(options);
        EXPECT_EQ(worker.confinement(), parent::ConfinementInForce{});
        EXPECT_EQ(parent::describe(worker.confinement()), "none");
    }
    // Asked of the running kernel, because the number appears in the expected report and text and
    // differs between kernels. Landlock's TCP rules came with ABI 4, and the text expects them.
    const int abi = parent::LandlockRuleset::abi();
    ASSERT_GE(abi, 4) << "CI's kernel has Landlock with network rules";
    parent::ConfinementInForce all;
    all.newSession = all.userNamespace = all.noCapabilities = all.namespaces = all.singleExec = true;
    all.noNetwork = all.box = all.noNewPrivileges = all.syscallFilter = all.clearedEnvironment = true;
    // Ties the expectation to a machine whose cgroup hierarchy is version 1.
    all.cgroupVersion = 1;
    all.landlockAbi = abi;
    const std::string layers = "new session, user namespace, no capabilities, cgroup v1, PID/IPC/UTS/cgroup namespaces,"
                               " one exec, network namespace, mount box, no_new_privs, Landlock (ABI "
        + std::to_string(abi) + ", files and TCP), seccomp filter, cleared environment";
    // Takes the report by value, so all itself stays as it is for the case without limits.
    const auto limited = [](parent::ConfinementInForce inForce, parent::LimitedBy by) {
        inForce.memoryLimit = inForce.tasksLimit = by;
        return inForce;
    };
    const struct {
        Confinement confinement;
        bool limits;
        parent::ConfinementInForce inForce;
        std::string described;
    } cases[] = {
        {Confinement::full(), false, all, layers},
        {Confinement::full(), true, limited(all, parent::LimitedBy::Cgroup),
            layers + ", memory limit in the cgroup, tasks limit in the cgroup"},
        // The limits fall back on resource limits without the cgroup.
        {Confinement{}, true, limited({}, parent::LimitedBy::ResourceLimit),
            "memory limit on the address space, tasks limit on the user's processes (RLIMIT_NPROC)"},
    };
    for (const auto& c : cases) {
        options.controls.confinement = c.confinement;
        // options is shared by all the cases, so the limits are reset each time and a case without
        // them does not keep those of the case before.
        options.controls.limits = {};
        if (c.limits) {
            // The sizes of these limits are not part of the report, which tells only what enforces
            // each of them: the cgroup or a resource limit.
            options.controls.limits.memory = 1ULL << 32;
            options.controls.limits.tasks = 1000;
        }
#if defined(__SANITIZE_ADDRESS__)
        // Its shadow memory takes more address space than the fallback leaves.
        if (!c.confinement.cgroup) {
            // Skips only the case without a cgroup. In the others the memory limit is not one on
            // the address space, so they still run.
            continue;
        }
#endif
        allowSanitizer(options.controls);
        parent::WorkerProcess worker(options);
        EXPECT_EQ(worker.confinement(), c.inForce) << c.described;
        EXPECT_EQ(parent::describe(worker.confinement()), c.described);
        EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
    }
}

TEST(ProcessControls, WithoutPrivilegeEveryNamespaceComesThroughAUserNamespace)
{
    // A worker, its reaper and a script that an unprivileged user may run,
    // wherever the build is.
    namespace fs = std::filesystem;
    const fs::path directory = ::testing::TempDir() + "worker-unprivileged-" + std::to_string(::getpid());
    fs::create_directories(directory);
    // Sets mode 0755 whatever the umask was, so that the unprivileged user can enter the directory
    // and read what is in it.
    fs::permissions(directory,
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
            | fs::perms::others_exec);
    fs::copy_file(WORKER_BINARY, directory / "worker", fs::copy_options::overwrite_existing);
    fs::copy_file(REAPER_BINARY, directory / "worker-reaper", fs::copy_options::overwrite_existing);
    std::ofstream(directory / "script.lua") << "sendMessage('ran')";

    // The ids are given up in a child process, since there is no way back from that and the rest
    // of the tests need the privileges they started with.
    const std::string said = inChildProcess([&](int out) {
        const gid_t nobody = 65534;
        // The order matters: groups go first and the user id last, because a process that has
        // given up its user id may no longer change its groups. Setting the real, effective and
        // saved ids together leaves none to return to.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0
            || ::setresuid(nobody, nobody, nobody) != 0) {
            return;
        }
        auto options = optionsFor((directory / "script.lua").string());
        options.workerBinary = (directory / "worker").string();
        options.reaperBinary = (directory / "worker-reaper").string();
        // Collects both attempts: the first is expected to add the error and a newline, the second
        // the layers in force and the script's message.
        std::string outcome;
        // Nobody may make no cgroup on v1: the start fails naming the
        // layer, or, under best effort, goes without it.
        for (const bool bestEffort : {false, true}) {
            options.controls.confinement = Confinement::full();
            options.controls.confinement.bestEffort = bestEffort;
            allowSanitizer(options.controls);
            try {
                parent::WorkerProcess worker(options);
                // Receiving the message shows that the script ran under the remaining layers, not
                // merely that the worker started.
                outcome += parent::describe(worker.confinement()) + " / " + worker.receive().value_or("no message");
            } catch (const std::exception& error) {
                // An exception of either attempt becomes part of the text, so an unexpected one
                // shows in the comparison.
                outcome += std::string(error.what()) + "\n";
            }
        }
        [[maybe_unused]] const ssize_t written = ::write(out, outcome.data(), outcome.size());
    });
    fs::remove_all(directory);
    // The second line is the full list of layers without "cgroup v1", the one layer that best
    // effort gave up.
    EXPECT_EQ(said,
        "cannot confine the worker: cgroup: Permission denied\n"
        "new session, user namespace, no capabilities, PID/IPC/UTS/cgroup namespaces, one exec, network namespace,"
        " mount box, no_new_privs, Landlock (ABI "
            + std::to_string(parent::LandlockRuleset::abi())
            + ", files and TCP), seccomp filter, cleared environment / ran");
}

TEST(ProcessControls, WhatCannotBePreparedOrAppliedIsNamed)
{
    // Returns the error with which the start failed, or "started" if it did not. Only
    // std::system_error is caught, whose text ends in the system's own description of the error
    // code; other exceptions pass through to the caller.
    const auto failure = [](const ProcessControls& controls) -> std::string {
        auto options = optionsFor(writeScript(""));
        options.controls = controls;
        try {
            parent::WorkerProcess worker(options);
        } catch (const std::system_error& error) {
            return error.what();
        }
        return "started";
    };
    ProcessControls controls;
    controls.workingDirectory = "/no/such/directory";
    EXPECT_EQ(failure(controls),
        "cannot use /no/such/directory as the worker's working directory: No such file or directory");
    // Starting again from the defaults leaves each case with a single fault, so the message can
    // only be about that one.
    controls = {};
    controls.confinement.fileSystem = true;
    controls.confinement.allowWrite = {"/no/such/path"};
    EXPECT_EQ(failure(controls), "cannot give the worker access to /no/such/path: No such file or directory");
    controls = {};
    controls.confinement.box = true;
    // /etc/.. resolves to /, so this asks for the whole file system without spelling it so.
    controls.confinement.allowRead = {"/etc/.."};
    // Started here and not through failure, because this refusal is a std::invalid_argument, which
    // failure does not catch.
    auto boxed = optionsFor(writeScript(""));
    boxed.controls = controls;
    try {
        parent::WorkerProcess worker(boxed);
        ADD_FAILURE() << "the box took the whole file system";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "the box cannot hold the whole file system: allow what is below /");
    }
    controls = {};
    // The directory is missing, not just the file, so the target cannot be created either.
    controls.standardOutput = StreamTarget::file("/no/such/directory/output");
    EXPECT_EQ(failure(controls), "cannot open /no/such/directory/output for the worker: No such file or directory");

    // A parent whose own seccomp filter denies unshare cannot give its
    // worker the namespaces the child makes itself (those the clone makes it
    // still gets): that fails, naming the first layer, unless best effort
    // was asked for, which starts the worker with the other layers.
    const std::string said = inChildProcess([&](int out) {
        // Loaded in a child process because a seccomp filter cannot be removed again: it stays
        // with the process and is inherited by what it starts. It allows every call but unshare,
        // which fails with EPERM.
        const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
        if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 0) != 0 || seccomp_load(filter) != 0) {
            return;
        }
        ProcessControls confined;
        confined.confinement = Confinement::full();
        allowSanitizer(confined);
        // The first attempt, without best effort, gives the first line of the text; it would read
        // "started" if the missing layers went unnoticed.
        std::string outcome = failure(confined) + "\n";
        confined.confinement.bestEffort = true;
        auto options = optionsFor(writeScript(""));
        options.controls = confined;
        parent::WorkerProcess worker(options);
        outcome += parent::describe(worker.confinement());
        worker.closeInput();
        worker.wait();
        [[maybe_unused]] const ssize_t written = ::write(out, outcome.data(), outcome.size());
    });
    // Compared with the full list, the second line lacks the PID/IPC/UTS/cgroup namespaces, the
    // network namespace and the mount box. The user namespace remains, as it does not come from
    // the denied call.
    EXPECT_EQ(said,
        "cannot confine the worker: PID/IPC/UTS/cgroup namespaces: Operation not permitted\n"
        "new session, user namespace, no capabilities, cgroup v1, one exec, no_new_privs, Landlock (ABI "
            + std::to_string(parent::LandlockRuleset::abi()) + ", files and TCP), seccomp filter, cleared environment");
}

} // namespace
} // namespace worker::testing
