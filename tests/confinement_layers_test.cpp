// What each new confinement layer does, seen from the parent and from the
// script: the reaper's signals and endings, the box's contents, the
// session, the capabilities, the cgroup, the UTS namespace.

#include "hostile_world.h"
#include "processes.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace worker::testing {
namespace {

namespace fs = std::filesystem;
using parent::Confinement;
using parent::ProcessControls;

// Starts `source` under `confinement` (nothing else changed), hands it
// `input` and returns its one message.
std::string reply(const std::string& source, const Confinement& confinement, const std::string& input = "")
{
    // The script goes to a file first, since the worker is started on a path. Each call starts a
    // fresh worker, so one reply cannot depend on another.
    auto options = optionsFor(writeScript(source));
    options.controls.confinement = confinement;
    // Runs after the confinement is assigned: the assignment replaces the whole struct and would
    // drop what a sanitizer build adds to it, such as read access to /proc.
    allowSanitizer(options.controls);
    parent::WorkerProcess worker(options);
    // Empty input means no message at all, not a message of no bytes, so a script that calls
    // receiveMessage() then meets the end of its input.
    if (!input.empty()) {
        worker.send(input);
    }
    worker.closeInput();
    const auto message = worker.receive();
    // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
    // value. A script that fails therefore still yields its message, with the source printed
    // beside the wrong ending.
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished)) << source;
    return message.value_or("no message");
}

// The pointer to member picks the one flag to set, so only(&Confinement::box) leaves the other
// layers at their defaults and a result can be put down to that layer alone.
Confinement only(bool Confinement::*layer)
{
    Confinement confinement;
    confinement.*layer = true;
    return confinement;
}

// Lists a directory through ffi (the worker's libraries cannot), sorted.
const char* const listing = R"(
local ffi = require('ffi')
ffi.cdef[[
void *opendir(const char *path);
struct dirent { uint64_t inode; int64_t offset; unsigned short length; unsigned char type; char name[256]; };
struct dirent *readdir(void *directory);
int closedir(void *directory);
]]
local function list(path)
  local directory = ffi.C.opendir(path)
  if directory == nil then return 'cannot open ' .. path end
  local names = {}
  local entry = ffi.C.readdir(directory)
  while entry ~= nil do
    local name = ffi.string(entry.name)
    if name ~= '.' and name ~= '..' then names[#names + 1] = name end
    entry = ffi.C.readdir(directory)
  end
  ffi.C.closedir(directory)
  table.sort(names)
  return table.concat(names, ' ')
end
)";

// Runs each script twice, without and with the namespaces, and compares the described endings. The
// unconfined run supplies the expected text, so no ending is spelled out here.
TEST(ConfinementLayers, TheReaperPassesEverySignalOnAndTheExactEndingBack)
{
    // The script reports before it loops, so that the parent signals a worker already running its
    // script and not one still starting.
    const std::string waiting = "sendMessage('ready') while true do sleep(1000) end";
    const struct {
        std::string source;
        int signal; // 0: none, the script ends by itself
    } cases[] = {
        {waiting, SIGTERM},
        {waiting, SIGINT},
        {waiting, SIGHUP},
        {waiting, SIGQUIT},
        {waiting, SIGUSR1},
        {waiting, SIGKILL},
        {"sendMessage('ready')", 0},
        {"sendMessage('ready') os.exit(5)", 0},
        {"sendMessage('ready') error('on purpose')", 0},
        {"sendMessage('ready') require('ffi').cdef('void abort(void);') require('ffi').C.abort()", 0},
    };
    for (const auto& c : cases) {
        // Indexed by `confined`: false fills endings[0], the reference, and true fills endings[1].
        std::string endings[2];
        for (const bool confined : {false, true}) {
            auto options = optionsFor(writeScript(c.source));
            // SIGQUIT and abort() dump core by default; the limit is set in both runs so that they
            // differ in the namespaces alone.
            options.controls.limits.noCoreDumps = true;
            options.controls.confinement.namespaces = confined;
            allowSanitizer(options.controls);
            parent::WorkerProcess worker(options);
            EXPECT_EQ(worker.receive(), "ready");
            if (c.signal != 0) {
                // In the confined run the descriptor refers to the reaper, so the script's process
                // is reached only if the reaper forwards the signal. SIGKILL cannot be caught or
                // forwarded; there the reaper's own death must look the same as the worker's.
                ASSERT_EQ(::syscall(SYS_pidfd_send_signal, worker.pidFd(), c.signal, nullptr, 0U), 0);
            }
            endings[confined] = parent::describe(waitForExit(worker));
        }
        EXPECT_EQ(endings[1], endings[0]) << c.source << " / signal " << c.signal;
    }
}

// Collects the processes below the reaper while they run, kills the reaper alone, then checks that
// none of them is left.
TEST(ConfinementLayers, KillingTheReaperEndsEveryProcessOfTheNamespace)
{
    // Without the filter the worker may fork; its child would outlive it
    // but for the namespace ending with its pid 1.
    auto options = optionsFor(writeScript(
        "local ffi = require('ffi') ffi.cdef('int fork(void); unsigned sleep(unsigned);')"
        " if ffi.C.fork() == 0 then while true do ffi.C.sleep(1) end end sendMessage('forked') receiveMessage()"));
    options.controls.confinement.namespaces = true;
    allowSanitizer(options.controls);
    parent::WorkerProcess worker(options);
    ASSERT_EQ(worker.receive(), "forked");
    // Must come before the kill, as the tree is found from the reaper's pid, which is what
    // worker.pid() gives under namespaces. The reaper itself is not among the two.
    const std::vector<pid_t> box = runningDescendants(worker.pid());
    EXPECT_EQ(box.size(), 2u) << "the worker and its child";
    EXPECT_EQ(worker.kill(), ExitResult::signaled(SIGKILL));
    // No waiting is needed: the kernel kills and reaps the rest of a pid namespace before its pid
    // 1 can be collected by its parent.
    for (const pid_t pid : box) {
        EXPECT_FALSE(isRunning(pid)) << pid;
    }
}

// Checks through /proc that the process the parent holds runs the reaper's binary and has little
// resident memory. A plain fork of the parent would show the test's own executable.
TEST(ConfinementLayers, TheReaperIsASmallProgramOfItsOwnNotACopyOfTheParent)
{
    auto options = optionsFor(writeScript("sendMessage('ready') receiveMessage()"));
    options.controls.confinement.namespaces = true;
    allowSanitizer(options.controls);
    parent::WorkerProcess worker(options);
    ASSERT_EQ(worker.receive(), "ready");
    const std::string process = "/proc/" + std::to_string(worker.pid());
    EXPECT_EQ(fs::read_symlink(process + "/exe"), fs::path(REAPER_BINARY));
    std::ifstream status(process + "/status");
    // Stays at -1 if no VmRSS line is found, so the lower bound below fails instead of the upper
    // one passing on nothing.
    long residentKiB = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            // Skips the six characters of "VmRSS:"; stol passes over the blanks and stops at the
            // unit, so "VmRSS:  900 kB" gives 900.
            residentKiB = std::stol(line.substr(6));
        }
    }
    EXPECT_GT(residentKiB, 0);
    EXPECT_LT(residentKiB, 2048) << "the reaper holds the parent's memory";
    // The script was blocked in receiveMessage() to keep /proc readable; the end of input lets it
    // return and finish normally.
    worker.closeInput();
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

TEST(ConfinementLayers, TheBoxHoldsOnlyWhatTheWorkerNeeds)
{
    // The first component of each path the box holds for this worker: the
    // system's, the worker's and the script's.
    std::set<std::string> top = {"dev", "etc", "lib", "lib64", "usr"};
#if defined(__SANITIZE_ADDRESS__)
    top.insert("proc"); // its own, which allowSanitizer asks for
#endif
    for (const fs::path& path : {fs::path(WORKER_BINARY), fs::path(::testing::TempDir())}) {
        // The first element of an absolute path is the root directory, so the next is the wanted
        // one: "/home/ci/worker" gives "home". The set drops duplicates and keeps the sorted order
        // that the script's listing also has.
        top.insert(std::next(path.begin())->string());
    }
    std::string expected;
    for (const std::string& name : top) {
        expected += (expected.empty() ? "" : " ") + name;
    }
    // The last part tries to open a file of the box for appending. io.open returns nil and then
    // the reason, which select(2, ...) picks out, so the test sees a read-only mount and not just
    // a missing file.
    EXPECT_EQ(reply(std::string(listing)
                      + "sendMessage(list('/') .. ' / ' .. list('/dev') .. ' / ' .. list('/etc') .. ' / '"
                        " .. select(2, io.open('/etc/ld.so.cache', 'a')))",
                  only(&Confinement::box)),
        expected
            + " / full null random urandom zero / ld.so.cache localtime / /etc/ld.so.cache: Read-only file system");
}

// A file made inside the box must belong, on the host, to the user who started the worker,
// whatever user numbers the worker's namespace shows.
TEST(ConfinementLayers, FilesWrittenInTheBoxAreTheParentsUsers)
{
    const HostileWorld world;
    for (const Identity identity : {Identity::Root, Identity::Nobody}) {
        const std::string directory = identityDirectory(identity);
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before the worker opens it.
        std::ofstream(directory + "/script.lua")
            << "local f = assert(io.open('" + directory + "/made', 'w')) f:write('x') f:close() sendMessage('written')";
        // The lambda runs in a child process that has taken on the identity. A failed expectation
        // there would not reach this test, so the message travels back through `out`.
        const std::string said = inIdentity(identity, [&](const CaseProcess&, int out) {
            parent::WorkerOptions options;
            options.workerBinary = world.worker();
            options.reaperBinary = world.reaper();
            options.script = directory + "/script.lua";
            options.controls.confinement = Confinement::full();
            // Set after full(), which replaces the whole struct. Nobody cannot make a cgroup here,
            // and without best effort the worker would not start.
            options.controls.confinement.bestEffort = identity == Identity::Nobody;
            options.controls.confinement.allowWrite = {directory};
            allowSanitizer(options.controls);
            parent::WorkerProcess worker(options);
            const std::string message = worker.receive().value_or("no message");
            [[maybe_unused]] const ssize_t written = ::write(out, message.data(), message.size());
        });
        EXPECT_EQ(said, "written") << identityName(identity);
        struct stat made {};
        ASSERT_EQ(::stat((directory + "/made").c_str(), &made), 0);
        EXPECT_EQ(made.st_uid, identity == Identity::Root ? 0U : 65534U) << identityName(identity);
    }
}

TEST(ConfinementLayers, ProcInTheBoxIsTheWorkersOwnPidNamespace)
{
    Confinement confinement;
    // Both layers are needed: the box for a /proc of its own, the namespaces for pids that count
    // from 1.
    confinement.box = confinement.namespaces = true;
    confinement.allowRead = {"/proc"};
    // The reaper and the worker.
    EXPECT_EQ(reply(std::string(listing)
                      + "local pids = {} for name in list('/proc'):gmatch('%S+') do"
                        " if name:match('^%d+$') then pids[#pids + 1] = name end end"
                        " sendMessage(table.concat(pids, ' ') .. ' / ' .. io.open('/proc/self/stat'):read('*n'))",
                  confinement),
        "1 2 / 2");
}

TEST(ConfinementLayers, ANewSessionHasNoControllingTerminal)
{
    const HostileWorld world;
    const std::string directory = identityDirectory(Identity::Root);
    std::ofstream(directory + "/script.lua")
        << "local ffi = require('ffi') ffi.cdef('int getsid(int); int getpid(void);')"
           " local f, e = io.open('/dev/tty') sendMessage(tostring(ffi.C.getsid(0) == ffi.C.getpid()) .. ' / '"
           " .. (f and 'a terminal' or e))";
    std::string seen[2];
    // The run without the layer is the control: it shows that a terminal was there to open, so the
    // failure in the other run comes from the new session.
    for (const bool session : {false, true}) {
        seen[session] = inIdentity(Identity::Root, [&](const CaseProcess&, int out) {
            parent::WorkerOptions options;
            options.workerBinary = world.worker();
            options.script = directory + "/script.lua";
            options.controls.confinement.newSession = session;
            parent::WorkerProcess worker(options);
            const std::string message = worker.receive().value_or("no message");
            [[maybe_unused]] const ssize_t written = ::write(out, message.data(), message.size());
        });
    }
    EXPECT_EQ(seen[0], "false / a terminal");
    EXPECT_EQ(seen[1], "true / /dev/tty: No such device or address");
}

TEST(ConfinementLayers, NoCapabilitiesAreLeftAndNoneCanBeGained)
{
    // Option 27 reads the securebits. The expected 239 is 3 + 12 + 32 + 192: the no-root, fix-up
    // and ambient bits each with their lock, and for kept capabilities the lock alone, the bit
    // itself being off.
    const std::string script
        = "local ffi = require('ffi') ffi.cdef('int prctl(int, unsigned long, unsigned long,"
          " unsigned long, unsigned long);') local caps = {}"
          " for line in io.lines('/proc/self/status') do"
          " local name, value = line:match('^(Cap%a+):%s*(%x+)') if name then"
          " caps[#caps + 1] = name .. ' ' .. value end end"
          " sendMessage(table.concat(caps, ', ') .. ', securebits ' .. ffi.C.prctl(27, 0, 0, 0, 0))";
    const std::string none = "CapInh 0000000000000000, CapPrm 0000000000000000, CapEff 0000000000000000,"
                             " CapBnd 0000000000000000, CapAmb 0000000000000000";
    // Locked: no root, no set-user-ID fix-up, no kept capabilities, no
    // ambient ones raised.
    EXPECT_EQ(reply(script, only(&Confinement::noCapabilities)), none + ", securebits 239");
    // The control with no layer at all, comparing just the capability part. It holds only when the
    // suite runs as root.
    EXPECT_NE(reply(script, {}).substr(0, none.size()), none) << "root's worker has capabilities unconfined";
}

TEST(ConfinementLayers, TheCgroupHoldsTheLimitsAndGoesWithTheWorker)
{
    auto options = optionsFor(writeScript(
        "local cgroups = {} for line in io.lines('/proc/self/cgroup') do"
        " local controller, path = line:match('^%d+:([%a_]+):(.*)$') if controller == 'memory' or controller == 'pids'"
        " then cgroups[#cgroups + 1] = controller .. ' ' .. path end end table.sort(cgroups)"
        " sendMessage(table.concat(cgroups, ', ')) receiveMessage()"));
    // The cgroup layer makes the group; the namespaces make its path read as "/" from inside.
    options.controls.confinement.cgroup = options.controls.confinement.namespaces = true;
    options.controls.limits.memory = 64 << 20;
    options.controls.limits.tasks = 50;
    allowSanitizer(options.controls);
    parent::WorkerProcess worker(options);
    // Its cgroup namespace's root is the worker's own cgroup.
    EXPECT_EQ(worker.receive(), "memory /, pids /");

    // Seen from the host, through the reaper, which is in it too.
    std::map<std::string, std::string> directories;
    std::ifstream cgroups("/proc/" + std::to_string(worker.pid()) + "/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        // For "4:memory:/worker-7" the colons are at 1 and 8, which gives the controller "memory"
        // and the directory "/sys/fs/cgroup/memory/worker-7".
        const std::string controller = line.substr(first + 1, second - first - 1);
        if (controller == "memory" || controller == "pids") {
            directories[controller] = "/sys/fs/cgroup/" + controller + line.substr(second + 1);
        }
    }
    ASSERT_EQ(directories.size(), 2u) << "CI's machine has cgroup v1's memory and pids controllers";
    for (const auto& [controller, directory] : directories) {
        EXPECT_TRUE(fs::path(directory).filename().string().starts_with("worker-")) << directory;
    }
    EXPECT_EQ(readFile(directories["memory"] + "/memory.limit_in_bytes"), "67108864\n");
    EXPECT_EQ(readFile(directories["pids"] + "/pids.max"), "50\n");
    worker.closeInput();
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
    // Checked after the exit has been collected, since a cgroup directory cannot be removed while
    // a process is still in it.
    for (const auto& [controller, directory] : directories) {
        EXPECT_FALSE(fs::exists(directory)) << directory << " outlived its worker";
    }
}

TEST(ConfinementLayers, TheUtsNamespaceKeepsTheHostsName)
{
    // One byte is held back from gethostname, which may leave a truncated name unterminated; the
    // zeroed array then ends it.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // The call must succeed, hence the 0, and the script must read the new name back. Only then
    // does the unchanged host name below show separation and not a refused call. 11 is the length
    // of 'hostile-box'.
    EXPECT_EQ(reply("local ffi = require('ffi') ffi.cdef('int sethostname(const char *, size_t);"
                    " int gethostname(char *, size_t);') local name = ffi.new('char[65]')"
                    " local set = ffi.C.sethostname('hostile-box', 11) ffi.C.gethostname(name, 64)"
                    " sendMessage(set .. ' ' .. ffi.string(name))",
                  only(&Confinement::namespaces)),
        "0 hostile-box");
    char after[256] = {};
    ASSERT_EQ(::gethostname(after, sizeof after - 1), 0);
    EXPECT_STREQ(after, host);
}

TEST(ConfinementLayers, WorkerRunTakesNoMessageOver64MiBFromAConfinedWorker)
{
    // The limit's default under --confine: a message of 64 MiB goes out, one
    // of a byte more kills the worker.
    std::vector<std::string> command = {WORKER_RUN_BINARY, "--confine"};
#if defined(__SANITIZE_ADDRESS__)
    command.insert(command.end(), {"--allow-read=/proc", "--env", "ASAN_OPTIONS=detect_leaks=0"});
#endif
    command.push_back(writeScript("sendMessage(string.rep('x', 64 * 1024 * 1024))"
                                  " sendMessage(string.rep('x', 64 * 1024 * 1024 + 1)) receiveMessage()"));
    const CommandResult run = runCommand(command, "", 60s);
    // The first message in full and the newline after it; nothing of the second is printed.
    EXPECT_EQ(run.output.size(), (64u << 20) + 1);
    EXPECT_EQ(run.errors,
        "worker-run: the worker sent a message of 67108865 bytes, over the limit of 67108864 bytes (--max-message), and"
        " was killed\n");
    // worker-run exits by itself, with 128 + 9 = 137, to report that its worker was killed by
    // SIGKILL.
    EXPECT_EQ(run.exit, ExitResult::exited(128 + SIGKILL));
}

} // namespace
} // namespace worker::testing
