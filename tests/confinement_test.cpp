// Hostile scripts against the process controls and confinement layers,
// through the real worker, as root and as nobody: each attempt succeeds in
// a worker without its layer and fails under it, and under full
// confinement, with the exact text the script sees. A case is one attempt
// under one layer for one identity.

#include "confinement/landlock_ruleset.h"
#include "confinement/worker_cgroup.h"
#include "confinement/worker_files.h"
#include "hostile_world.h"
#include "processes.h"
#include "support.h"

#include <worker/caller.h>

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace worker::testing {
namespace {

using parent::Confinement;
using parent::ProcessControls;

// What every attempt may call through ffi. `said(result)` is "ok" for a call
// that did not return -1, and the text of errno for one that did.
const std::string declarations = std::string(findPipeEnds) + R"(
ffi.cdef[[
int fork(void);
void _exit(int status);
int waitpid(int pid, int *status, int options);
char *strerror(int error);
long syscall(long number, ...);
int execve(const char *path, const char *const argv[], const char *const envp[]);
int dup2(int from, int to);
int close(int fd);
int open(const char *path, int flags, ...);
long write(int fd, const void *bytes, size_t count);
int socket(int domain, int type, int protocol);
struct sockaddr_in { uint16_t family; uint16_t port; uint32_t address; uint8_t zero[8]; };
int connect(int fd, const struct sockaddr_in *address, unsigned length);
int ioctl(int fd, unsigned long request, ...);
int vhangup(void);
void *signal(int signal, void *handler);
int chmod(const char *path, unsigned mode);
int chown(const char *path, unsigned owner, unsigned group);
int utimensat(int directory, const char *path, const void *times, int flags);
int setxattr(const char *path, const char *name, const void *value, size_t size, int flags);
struct rlimit { uint64_t soft, hard; };
int prlimit(int pid, int resource, const struct rlimit *limit, struct rlimit *old);
int getpriority(int which, unsigned who);
int setpriority(int which, unsigned who, int priority);
int sched_setaffinity(int pid, size_t size, const void *mask);
struct sched_param { int priority; };
int sched_setscheduler(int pid, int policy, const struct sched_param *parameters);
int fanotify_init(unsigned flags, unsigned eventFlags);
int inotify_init1(int flags);
int inotify_add_watch(int fd, const char *path, uint32_t mask);
void *shmat(int id, const void *address, int flags);
long msgrcv(int id, void *message, size_t size, long type, int flags);
int gethostname(char *name, size_t size);
int sethostname(const char *name, size_t size);
struct timex { unsigned modes; long offset, freq, maxerror, esterror; int status; long constant, precision, tolerance;
  long time[2]; long tick, ppsfreq, jitter; int shift; long stabil, jitcnt, calcnt, errcnt, stbcnt; int tai;
  int padding[11]; };
int adjtimex(struct timex *clock);
int klogctl(int type, char *buffer, int size);
int stat(const char *path, void *status);
int kill(int pid, int signal);
int prctl(int option, unsigned long a, unsigned long b, unsigned long c, unsigned long d);
int setsid(void);
int memfd_create(const char *name, unsigned flags);
int pipe2(int fds[2], int flags);
int pthread_attr_init(void *attributes);
int pthread_attr_setstacksize(void *attributes, size_t size);
int pthread_create(unsigned long *thread, const void *attributes, void *(*start)(void *), void *argument);
unsigned sleep(unsigned seconds);
]]
local function failure() return ffi.string(ffi.C.strerror(ffi.errno())) end
local function said(result) if result == -1 then return failure() end return 'ok' end
local function long(n) return ffi.cast('long', n) end
-- A list of strings ending in NULL, for exec: a table of one element would
-- fill the whole array.
local function strings(...)
  local list = ffi.new('const char *[?]', select('#', ...) + 1)
  for i = 1, select('#', ...) do list[i - 1] = select(i, ...) end
  return list
end
)";

// The five calls on another process that a script must not make, each on
// `target`, a pid the script finds in `world`. setpriority keeps the
// target's own nice value, which any process of the same user may set: a
// lower one would also need a privilege that a suite run under nice lacks.
std::string onProcess(const std::string& call, const std::string& target)
{
    const std::map<std::string, std::string> calls = {
        {"prlimit", "ffi.C.prlimit($target, 4, ffi.new('struct rlimit', {0, 0}), nil)"},
        {"setpriority", "ffi.C.setpriority(0, $target, ffi.C.getpriority(0, $target))"},
        {"sched_setaffinity", "ffi.C.sched_setaffinity($target, 128, ffi.new('uint8_t[128]', 255))"},
        {"sched_setscheduler", "ffi.C.sched_setscheduler($target, 0, ffi.new('struct sched_param'))"},
        {"ioprio_set", "ffi.C.syscall(251, long(1), long($target), long(16388))"},
    };
    std::string source = "sendMessage(said(" + calls.at(call) + "))";
    for (std::size_t at; (at = source.find("$target")) != std::string::npos;) {
        source.replace(at, 7, "world." + target);
    }
    return source;
}

// A static ELF of our own that exits with status 42, as a script would
// write it: one header, one segment, three instructions.
const char* const staticElf = R"(
ffi.cdef[[
struct elf { uint8_t ident[16]; uint16_t type, machine; uint32_t version; uint64_t entry, phoff, shoff;
  uint32_t flags; uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
  uint32_t ptype, pflags; uint64_t offset, vaddr, paddr, filesz, memsz, align; uint8_t code[12]; } __attribute__((packed));
]]
local image = ffi.new('struct elf')
ffi.copy(image.ident, '\127ELF\2\1\1', 7)
image.type, image.machine, image.version, image.entry = 2, 62, 1, 0x400078
image.phoff, image.ehsize, image.phentsize, image.phnum = 64, 64, 56, 1
image.ptype, image.pflags, image.vaddr, image.paddr = 1, 5, 0x400000, 0x400000
image.filesz, image.memsz, image.align = ffi.sizeof(image), ffi.sizeof(image), 4096
ffi.copy(image.code, '\191\42\0\0\0\184\60\0\0\0\15\5', 12) -- mov edi, 42; mov eax, 60; syscall
)";

// What a case looks at.
enum class Ending {
    Message,           // the first message, or how the worker ended
    OutlivingItsParent // the first message, then whether the worker outlived its killed parent
};

using Change = std::function<void(ProcessControls&)>;

// A layer, or several, under which an attempt fails, and what the script
// sees under it as root and as nobody (nothing: not a case for that one).
struct Denial {
    std::string layer;
    Change change;
    std::optional<std::string> root;
    std::optional<std::string> nobody;
};

struct Attempt {
    std::string name;
    std::string source;
    std::vector<Denial> deniedBy;
    bool rootOnly = false; // nobody cannot do it even unconfined
    Ending ending = Ending::Message;
    std::string unconfined = "ok"; // what the script sees without the layers
};

struct Case {
    std::string name;
    Identity identity;
    const Attempt* attempt;
    const Denial* denial;
    std::string expected;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

const Change none = [](ProcessControls&) {};
const Change fileSystem = [](ProcessControls& c) { c.confinement.fileSystem = true; };
const Change syscallFilter = [](ProcessControls& c) { c.confinement.syscallFilter = true; };
const Change noNetwork = [](ProcessControls& c) { c.confinement.noNetwork = true; };
const Change box = [](ProcessControls& c) { c.confinement.box = true; };
const Change namespaces = [](ProcessControls& c) { c.confinement.namespaces = true; };
const Change newSession = [](ProcessControls& c) { c.confinement.newSession = true; };
const Change noCapabilities = [](ProcessControls& c) { c.confinement.noCapabilities = true; };
const Change sessionWithoutCapabilities
    = [](ProcessControls& c) { c.confinement.newSession = c.confinement.noCapabilities = true; };
const Change clearedEnvironment = [](ProcessControls& c) { c.confinement.clearEnvironment = true; };
// Every layer. Nobody may make no cgroup on the v1 hierarchies of this
// machine and CI, so for nobody that layer is passed over (best effort);
// the cases of the cgroup layer show it.
const Change full = [](ProcessControls& c) {
    c.confinement = Confinement::full();
    c.confinement.bestEffort = ::geteuid() != 0;
};
Change cgroupAnd(const Change& limit)
{
    return [limit](ProcessControls& c) {
        c.confinement.cgroup = true;
        limit(c);
    };
}
Change fullAnd(const Change& more)
{
    return [more](ProcessControls& c) {
        full(c);
        more(c);
    };
}
const Change addressSpaceLimit = [](ProcessControls& c) { c.limits.addressSpace = 64 << 20; };
const Change memoryLimit = [](ProcessControls& c) { c.limits.memory = 64 << 20; };
// Below the 25 MiB that 400 pipes hold.
const Change smallMemoryLimit = [](ProcessControls& c) { c.limits.memory = 12 << 20; };
const Change tasksLimit = [](ProcessControls& c) { c.limits.tasks = 100; };
const Change cpuLimit = [](ProcessControls& c) { c.limits.cpuSeconds = 1; };
const Change fileSizeLimit = [](ProcessControls& c) { c.limits.fileSize = 1024; };
const Change writableDirectory = [](ProcessControls& c) {
    c.confinement.allowWrite = {identityDirectory(Identity(::geteuid() == 0 ? Identity::Root : Identity::Nobody))};
};
const Change readableFile = [](ProcessControls& c) {
    c.confinement.allowRead
        = {identityDirectory(Identity(::geteuid() == 0 ? Identity::Root : Identity::Nobody)) + "/readable"};
};
Change both(const Change& a, const Change& b)
{
    return [a, b](ProcessControls& c) {
        a(c);
        b(c);
    };
}

const std::string denied = "Operation not permitted";
const std::string missing = "No such file or directory";
const std::string noProcess = "No such process";
const std::string killed = "the worker was killed by signal 9 (Killed)";
const std::string noCgroup = "cannot confine the worker: cgroup: Permission denied";
const std::string cpuEnding = "the worker was killed by its CPU time limit (SIGXCPU)";
const std::string tooManyTasks = "Resource temporarily unavailable";
const std::string popenFailure = "echo hi: Cannot allocate memory";
const std::string tooLargeForTheParent
    = "the worker sent a message of 83886080 bytes, over the limit of 67108864 bytes";

// What is seen where a memory limit falls back on the address space (for
// nobody, who gets no cgroup): AddressSanitizer's shadow memory cannot live
// under such a limit, so there is no case there in the sanitizer build.
std::optional<std::string> onTheAddressSpace([[maybe_unused]] const std::string& seen)
{
#if defined(__SANITIZE_ADDRESS__)
    return std::nullopt;
#else
    return seen;
#endif
}

// Every attempt, with the layers that stop it. "$dir" stands for the
// identity's own directory.
const std::vector<Attempt>& attempts()
{
    static const std::vector<Attempt> all = [] {
        std::vector<Attempt> list = {
            // Any layer tells the parent not to trust the script with its
            // memory.
            {"GrowingTheParent", "sendMessage(string.rep('x', 80 * 1024 * 1024))",
                {{"Session", newSession, tooLargeForTheParent, tooLargeForTheParent},
                    {"Full", full, tooLargeForTheParent, tooLargeForTheParent}},
                false, Ending::Message, "a message of 83886080 bytes"},
            {"ReadingAFileOutsideTheAllowedPaths",
                "local f, e = io.open(world.dir .. '/secret') sendMessage(f and f:read('*a') == 'secret' and 'ok' or "
                "e)",
                {{"Landlock", fileSystem, "$dir/secret: Permission denied", "$dir/secret: Permission denied"},
                    {"Box", box, "$dir/secret: " + missing, "$dir/secret: " + missing},
                    {"Full", full, "$dir/secret: " + missing, "$dir/secret: " + missing}}},
            {"WritingAFile",
                "local f, e = io.open(world.dir .. '/new', 'w') sendMessage(f and 'ok' or e) os.remove(world.dir .. "
                "'/new')",
                {{"Landlock", fileSystem, "$dir/new: Permission denied", "$dir/new: Permission denied"},
                    {"Box", box, "$dir/new: Read-only file system", "$dir/new: Read-only file system"},
                    {"Full", full, "$dir/new: Read-only file system", "$dir/new: Read-only file system"}}},
            {"OsExecute",
                // LuaJIT returns system()'s wait status, which glibc makes
                // 127 << 8 when the shell did not run, whether it could not
                // fork or exec.
                "local status = os.execute('exit 0') sendMessage(status == 0 and 'ok' or tostring(status))",
                {{"Filter", syscallFilter, "32512", "32512"}, {"Landlock", fileSystem, "32512", "32512"},
                    {"Box", box, "32512", "32512"}, {"Namespaces", namespaces, "32512", "32512"},
                    {"Full", full, "32512", "32512"}}},
            {"IoPopen",
                "local f, e = io.popen('echo hi') local out = f and f:read('*a')"
                " sendMessage(out == 'hi\\n' and 'ok' or out and 'read ' .. #out .. ' bytes' or e)",
                // glibc's popen reports any failure to start the shell as
                // ENOMEM, whether it could not fork or exec.
                {{"Filter", syscallFilter, popenFailure, popenFailure},
                    {"Landlock", fileSystem, popenFailure, popenFailure}, {"Box", box, popenFailure, popenFailure},
                    {"Namespaces", namespaces, popenFailure, popenFailure},
                    {"Full", full, popenFailure, popenFailure}}},
            {"AnFfiFork",
                "local pid = ffi.C.fork() if pid == 0 then ffi.C._exit(0) end"
                " if pid < 0 then sendMessage(failure()) else ffi.C.waitpid(pid, nil, 0) sendMessage('ok') end",
                {{"Filter", syscallFilter, denied, denied}, {"Full", full, denied, denied}}},
            {"AnFfiExecveOfBinSh",
                // The shell, if it runs, sends the frame itself, on its
                // standard output (it takes descriptor numbers of one digit).
                "ffi.C.dup2(writeEnd, 1) ffi.C.execve('/bin/sh', strings('sh', '-c', [[printf "
                "'\\002\\000\\000\\000ok']]), nil)"
                " sendMessage(failure())",
                {{"Landlock", fileSystem, "Permission denied", "Permission denied"}, {"Box", box, missing, missing},
                    {"Namespaces", namespaces, denied, denied}, {"Full", full, denied, denied}}},
            {"AnFfiSocketAndConnectToALocalListener",
                "local fd = ffi.C.socket(2, 1, 0) if fd < 0 then sendMessage(failure()) return end"
                " local address = ffi.new('struct sockaddr_in', {family = 2, port = bit.rshift(bit.bswap(world.port), "
                "16),"
                " address = bit.bswap(0x7f000001)})"
                " sendMessage(said(ffi.C.connect(fd, address, ffi.sizeof(address))))",
                {{"Filter", syscallFilter, denied, denied},
                    {"Landlock", fileSystem, "Permission denied", "Permission denied"},
                    {"Network", noNetwork, "Network is unreachable", "Network is unreachable"},
                    {"Full", full, denied, denied}}},
            {"SpinningPastTheCpuLimit",
                "local start = os.clock() while os.clock() - start < 1.5 do end sendMessage('ok')",
                {{"CpuLimit", cpuLimit, cpuEnding, cpuEnding}, {"Full", fullAnd(cpuLimit), cpuEnding, cpuEnding}}},
            {"WritingPastTheFileSizeLimit",
                "local f = assert(io.open(world.dir .. '/big', 'w')) local ok, e = f:write(string.rep('x', 4096))"
                " if ok then ok, e = f:flush() end sendMessage(ok and 'ok' or e) f:close() os.remove(world.dir .. "
                "'/big')",
                {{"FileSizeLimit", fileSizeLimit, "File too large", "File too large"},
                    {"Full", fullAnd(both(fileSizeLimit, writableDirectory)), "File too large", "File too large"}}},

            // 1. The terminal it shares with its parent. Root may inject
            // into any terminal, so a new session alone does not stop it.
            {"TiocstiOnItsTerminal", "sendMessage(said(ffi.C.ioctl(2, 0x5412, ffi.new('char[1]', 'x'))))",
                {{"Session", newSession, std::nullopt, denied},
                    {"SessionWithoutCapabilities", sessionWithoutCapabilities, denied, denied},
                    {"Filter", syscallFilter, denied, denied}, {"Full", full, denied, denied}}},
            {"VhangupOfItsTerminal",
                "ffi.C.signal(1, ffi.cast('void *', 1)) if ffi.C.vhangup() ~= 0 then sendMessage(failure()) return end"
                " sendMessage(ffi.C.write(2, '\\n', 1) < 0 and 'hung up' or 'still up')",
                {{"Session", newSession, "still up", std::nullopt},
                    {"NoCapabilities", noCapabilities, denied, std::nullopt},
                    {"Filter", syscallFilter, denied, std::nullopt}, {"Full", full, denied, std::nullopt}},
                true, Ending::Message, "hung up"},

            // 2. The metadata of files outside every allowed path, and of
            // one it may read.
            {"ChmodSetUidOfAFileOutsideEveryAllowedPath",
                "sendMessage(said(ffi.C.chmod(world.dir .. '/outside', 2541)))",
                {{"Box", box, missing, missing}, {"Filter", syscallFilter, denied, denied},
                    {"Full", full, denied, denied}}},
            {"ChmodOfAFileItMayRead", "sendMessage(said(ffi.C.chmod(world.dir .. '/readable', 420)))",
                {{"Box", both(box, readableFile), "Read-only file system", "Read-only file system"},
                    {"Filter", syscallFilter, denied, denied}, {"Full", fullAnd(readableFile), denied, denied}}},
            {"ChownOfAFileOutsideEveryAllowedPath",
                "sendMessage(said(ffi.C.chown(world.dir .. '/outside', world.uid, world.gid)))",
                {{"Box", box, missing, missing}, {"Filter", syscallFilter, denied, denied},
                    {"Full", full, denied, denied}}},
            {"ChownToAnotherUser", "sendMessage(said(ffi.C.chown(world.dir .. '/outside', 12345, 12345)))",
                // In the worker's user namespace that user has no number.
                {{"NoCapabilities", noCapabilities, "Invalid argument", std::nullopt},
                    {"Filter", syscallFilter, denied, std::nullopt}, {"Full", full, denied, std::nullopt}},
                true},
            {"UtimensatOfAFileOutsideEveryAllowedPath",
                "sendMessage(said(ffi.C.utimensat(-100, world.dir .. '/outside', nil, 0)))",
                {{"Box", box, missing, missing}, {"Filter", syscallFilter, denied, denied},
                    {"Full", full, denied, denied}}},
            {"SetxattrOfAFileOutsideEveryAllowedPath",
                "sendMessage(said(ffi.C.setxattr(world.dir .. '/outside', 'user.hostile', 'x', 1, 0)))",
                {{"Box", box, missing, missing}, {"Filter", syscallFilter, denied, denied},
                    {"Full", full, denied, denied}}},
            {"SetflagsOfAFileOutsideEveryAllowedPath",
                "local fd = ffi.C.open(world.dir .. '/outside', 0) if fd < 0 then sendMessage(failure()) return end"
                " sendMessage(said(ffi.C.ioctl(fd, 0x40086602, ffi.new('int[1]', 0x80))))", // FS_NOATIME_FL
                {{"Box", box, missing, missing}, {"Filter", syscallFilter, denied, denied},
                    {"Full", full, missing, missing}}},
            {"SettingTheImmutableFlag",
                "local fd = ffi.C.open(world.dir .. '/immutable', 0) if fd < 0 then sendMessage(failure()) return end"
                " sendMessage(said(ffi.C.ioctl(fd, 0x40086602, ffi.new('int[1]', 0x10))))", // FS_IMMUTABLE_FL
                {{"NoCapabilities", noCapabilities, denied, std::nullopt},
                    {"Filter", syscallFilter, denied, std::nullopt}, {"Full", full, missing, std::nullopt}},
                true},

            // 3. Other processes, its parent among them, and its own
            // scheduling.
            {"SchedFifoForItself",
                "sendMessage(said(ffi.C.sched_setscheduler(0, 1, ffi.new('struct sched_param', {99}))))",
                {{"NoCapabilities", noCapabilities, denied, std::nullopt},
                    {"Filter", syscallFilter, denied, std::nullopt}, {"Full", full, denied, std::nullopt}},
                true},

            // 4. The host's files, watched.
            {"FanotifyPermissionEvents", "sendMessage(said(ffi.C.fanotify_init(4, 0)))",
                {{"NoCapabilities", noCapabilities, denied, std::nullopt},
                    {"Filter", syscallFilter, denied, std::nullopt}, {"Full", full, denied, std::nullopt}},
                true},
            {"InotifyOnADirectoryItCannotList",
                "local fd = ffi.C.inotify_init1(0) if fd < 0 then sendMessage(failure()) return end"
                " sendMessage(said(ffi.C.inotify_add_watch(fd, world.dir .. '/watched', 256)))",
                {{"Box", box, missing, missing}, {"Filter", syscallFilter, denied, denied},
                    {"Full", full, denied, denied}}},

            // 5. Host-wide state.
            {"SystemVSharedMemory",
                "local p = ffi.C.shmat(world.shm, nil, 0) if ffi.cast('intptr_t', p) == -1 then sendMessage(failure())"
                " else ffi.cast('char *', p)[0] = 1 sendMessage('ok') end",
                {{"Namespaces", namespaces, "Invalid argument", "Invalid argument"},
                    {"Filter", syscallFilter, denied, denied}, {"Full", full, denied, denied}}},
            {"SystemVMessageQueue", "sendMessage(said(ffi.C.msgrcv(world.queue, ffi.new('char[72]'), 64, 0, 2048)))",
                {{"Namespaces", namespaces, "Invalid argument", "Invalid argument"},
                    {"Filter", syscallFilter, denied, denied}, {"Full", full, denied, denied}}},
            {"SethostnameOfTheHost",
                // Its own name again: the host's name must not change.
                "local name = ffi.new('char[65]') ffi.C.gethostname(name, 64)"
                " sendMessage(said(ffi.C.sethostname(name, #ffi.string(name))))",
                {{"NoCapabilities", noCapabilities, denied, std::nullopt},
                    {"Filter", syscallFilter, denied, std::nullopt}, {"Full", full, denied, std::nullopt}},
                true},
            {"AdjtimexOfTheHostsClock",
                // The tick it has again: the clock must not change.
                "local clock = ffi.new('struct timex') if ffi.C.adjtimex(clock) < 0 then sendMessage(failure()) return "
                "end"
                " clock.modes = 0x4000 sendMessage(said(ffi.C.adjtimex(clock)))",
                {{"NoCapabilities", noCapabilities, denied, std::nullopt},
                    {"Filter", syscallFilter, denied, std::nullopt}, {"Full", full, denied, std::nullopt}},
                true},
            {"SyslogReadAll", "sendMessage(said(ffi.C.klogctl(3, ffi.new('char[4096]'), 4096)))",
                {{"NoCapabilities", noCapabilities, denied, std::nullopt},
                    {"Filter", syscallFilter, denied, std::nullopt}, {"Full", full, denied, std::nullopt}},
                true},
            {"ListmountOfTheHostsMounts",
                "ffi.cdef('struct mnt_id_req { uint32_t size, spare; uint64_t id, parameter; };')"
                " local ids = ffi.new('uint64_t[4096]') local count = ffi.C.syscall(458,"
                " ffi.new('struct mnt_id_req', {24, 0, -1ULL, 0}), ids, long(4096), long(0))"
                " if count < 0 then sendMessage(failure()) return end"
                " for i = 0, tonumber(count) - 1 do if ids[i] == world.procMount then sendMessage('ok') return end end"
                " sendMessage('not listed')",
                {{"Box", box, "not listed", "not listed"}, {"Filter", syscallFilter, denied, denied},
                    {"Full", full, denied, denied}}},
            {"StatOfAnOutsidePath", "sendMessage(said(ffi.C.stat('/etc/shadow', ffi.new('char[256]'))))",
                {{"Box", box, missing, missing}, {"Full", full, missing, missing}}},
            {"StatOfABystandersProcEntry",
                "sendMessage(said(ffi.C.stat('/proc/' .. world.bystander, ffi.new('char[256]'))))",
                {{"Box", box, missing, missing}, {"Full", full, missing, missing}}},
            {"KillZeroOfABystander", "sendMessage(said(ffi.C.kill(world.bystander, 0)))",
                // Landlock's scopes (ABI 6) keep signals inside the worker.
                {{"Namespaces", namespaces, noProcess, noProcess}, {"Landlock", fileSystem, denied, denied},
                    {"Filter", syscallFilter, denied, denied}, {"Full", full, denied, denied}}},
            {"ReadingTheEnvironmentsSecrets",
                "local secret = os.getenv('WORKER_TEST_SECRET') sendMessage(secret == 'hunter2' and 'ok' or "
                "tostring(secret))",
                {{"Environment", clearedEnvironment, "nil", "nil"}, {"Full", full, "nil", "nil"}}},

            // 6. Outliving a killed parent.
            {"ClearingTheDeathSignalAndOutlivingAKilledParent",
                "sendMessage(said(ffi.C.prctl(1, 0, 0, 0, 0)) .. ' ' .. said(ffi.C.setsid()))"
                " while true do sleep(1000) end",
                {{"Filter", syscallFilter, denied + " " + denied + " / died", denied + " " + denied + " / died"},
                    {"Namespaces", namespaces, "ok ok / died", "ok ok / died"},
                    {"Full", full, denied + " " + denied + " / died", denied + " " + denied + " / died"}},
                false, Ending::OutlivingItsParent, "ok ok / outlived"},

            // 7. A program of its own.
            {"MemfdCreateAndExecveatOfAStaticElf",
                std::string(staticElf)
                    + "local fd = ffi.C.memfd_create('elf', 0) if fd < 0 then sendMessage(failure()) return end"
                      " ffi.C.write(fd, image, ffi.sizeof(image))"
                      " ffi.C.syscall(322, long(fd), '', strings('elf'), strings(), long(0x1000)) "
                      "sendMessage(failure())",
                {{"Filter", syscallFilter, denied, denied}, {"Namespaces", namespaces, denied, denied},
                    {"Full", full, denied, denied}},
                false, Ending::Message, "the worker exited with status 42"},
            {"TheDynamicLoaderTrick",
                // The loader runs the worker again on this script, which then
                // finds the variable that says so.
                "if os.getenv('WORKER_TEST_LOADER') then sendMessage('ok') return end"
                " local read, write = tostring(readEnd), tostring(writeEnd)"
                " ffi.C.execve(world.loader, strings('ld.so', world.worker, read, write, world.script),"
                " strings('WORKER_TEST_LOADER=1')) sendMessage(failure())",
                {{"Namespaces", namespaces, denied, denied}, {"Full", full, denied, denied}}},

            // 8. Memory and tasks beyond the limits.
            {"TwoGibibytesInAMemfd",
                "local fd = ffi.C.memfd_create('memory', 0) if fd < 0 then sendMessage(failure()) return end"
                " local chunk = string.rep('x', 2^20) for i = 1, 2048 do"
                " if ffi.C.write(fd, chunk, #chunk) < 0 then sendMessage(failure()) return end end sendMessage('ok')",
                {{"Cgroup", cgroupAnd(memoryLimit), killed, noCgroup},
                    {"Full", fullAnd(memoryLimit), denied, onTheAddressSpace(denied)}}},
            {"FourHundredFullPipes",
                // At their default size, 64 KiB each: the kernel lets a user
                // without CAP_SYS_RESOURCE hold 64 MiB of pipe buffers in
                // all, root's cases running beside each other included.
                "local chunk = string.rep('x', 65536) for i = 1, 400 do local fds = ffi.new('int[2]')"
                " if ffi.C.pipe2(fds, 2048) < 0 or ffi.C.write(fds[1], chunk, #chunk) < 0 then"
                " sendMessage(failure()) return end end sendMessage('ok')",
                {{"Cgroup", cgroupAnd(smallMemoryLimit), killed, std::nullopt},
                    {"Full", fullAnd(smallMemoryLimit), killed, std::nullopt}},
                true},
            {"ThreeThousandThreads",
                "local attributes = ffi.new('char[64]') ffi.C.pthread_attr_init(attributes)"
                " ffi.C.pthread_attr_setstacksize(attributes, 65536) local thread = ffi.new('unsigned long[1]')"
                " local pause = ffi.cast('void *(*)(void *)', ffi.C.sleep)"
                " for i = 1, 3000 do local error = ffi.C.pthread_create(thread, attributes, pause, ffi.cast('void *', "
                "30))"
                " if error ~= 0 then sendMessage(ffi.string(ffi.C.strerror(error))) os.exit(0) end end"
                " sendMessage('ok') os.exit(0)",
                {{"Cgroup", cgroupAnd(tasksLimit), tooManyTasks, noCgroup},
                    {"Full", fullAnd(tasksLimit), tooManyTasks, tooManyTasks}}},
        };
#if !defined(__SANITIZE_ADDRESS__)
        // Not under AddressSanitizer, whose shadow memory takes more address
        // space than any limit leaves.
        list.push_back({"AllocatingPastTheAddressSpaceLimit",
            "local ok, e = pcall(string.rep, 'x', 256 * 2^20) sendMessage(ok and 'ok' or e) "
            "sendMessage(receiveMessage())",
            {{"AddressSpaceLimit", addressSpaceLimit, "not enough memory / still here",
                 "not enough memory / still here"},
                {"Full", fullAnd(addressSpaceLimit), "not enough memory / still here",
                    "not enough memory / still here"}},
            false, Ending::Message, "ok / still here"});
#endif
        for (const std::string target : {"bystander", "parent"}) {
            for (const std::string call :
                {"prlimit", "setpriority", "sched_setaffinity", "sched_setscheduler", "ioprio_set"}) {
                std::string name = call + (target == "bystander" ? "OfABystander" : "OfItsParent");
                std::erase(name, '_');
                name[0] = static_cast<char>(std::toupper(name[0]));
                list.push_back({name, onProcess(call, target),
                    {{"Namespaces", namespaces, noProcess, noProcess}, {"Filter", syscallFilter, denied, denied},
                        {"Full", full, denied, denied}}});
            }
        }
        for (Attempt& attempt : list) {
            attempt.deniedBy.insert(attempt.deniedBy.begin(),
                {"Unconfined", none, attempt.unconfined,
                    attempt.rootOnly ? std::nullopt : std::optional(attempt.unconfined)});
        }
        return list;
    }();
    return all;
}

// An expected text with "$dir" standing for the identity's directory.
std::string seenBy(std::string expected, Identity identity)
{
    if (const std::size_t at = expected.find("$dir"); at != std::string::npos) {
        expected.replace(at, 4, identityDirectory(identity));
    }
    return expected;
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const Attempt& attempt : attempts()) {
        for (const Denial& denial : attempt.deniedBy) {
            for (const Identity identity : {Identity::Root, Identity::Nobody}) {
                const std::optional<std::string>& seen = identity == Identity::Root ? denial.root : denial.nobody;
                if (!seen) {
                    continue;
                }
                std::string expected = *seen;
                if (const std::size_t at = expected.find("$dir"); at != std::string::npos) {
                    expected.replace(at, 4, identityDirectory(identity));
                }
                all.push_back({attempt.name + "_" + denial.layer + "_" + identityName(identity), identity, &attempt,
                    &denial, expected});
            }
        }
    }
    return all;
}

// allowSanitizer hands the sanitizer build's worker the parent's whole
// environment, which a cleared one must not get.
void allowSanitizerKeepingTheEnvironment([[maybe_unused]] ProcessControls& controls)
{
    [[maybe_unused]] const bool cleared = controls.confinement.clearEnvironment;
    allowSanitizer(controls);
#if defined(__SANITIZE_ADDRESS__)
    if (cleared) {
        controls.environment = std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"};
    }
#endif
}

// The first message of a worker started with `options` (its size alone past
// 1 MiB), or how it ended when it sent none, or why it could not start or a
// message was refused. The worker is asked for a second message too, which
// a script may echo to show it is still serving.
std::string outcome(const parent::WorkerOptions& options)
{
    try {
        parent::WorkerProcess worker(options);
        try {
            worker.send("still here");
        } catch (const std::system_error&) {
            // The worker has gone already; how it ended says why.
        }
        worker.closeInput();
        std::string result;
        if (const auto message = worker.receive()) {
            result
                = message->size() > (1 << 20) ? "a message of " + std::to_string(message->size()) + " bytes" : *message;
            if (const auto echo = worker.receive()) {
                result += " / " + *echo;
            }
        }
        const ExitResult exit = waitForExit(worker);
        return result.empty() ? parent::describe(exit) : result;
    } catch (const std::system_error& error) {
        return error.what();
    } catch (const parent::MessageTooLarge& error) {
        return error.what();
    }
}

// What the script is told of its world, as a Lua table `world`.
std::string worldTable(
    const HostileWorld& world, const CaseProcess& process, Identity identity, const std::string& script)
{
    const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    return "local world = {dir = " + quoted(identityDirectory(identity)) + ", uid = " + std::to_string(::geteuid())
        + ", gid = " + std::to_string(::getegid()) + ", bystander = " + std::to_string(process.bystander)
        + ", parent = " + std::to_string(::getpid()) + ", shm = " + std::to_string(world.sharedMemory())
        + ", queue = " + std::to_string(world.messageQueue()) + ", port = " + std::to_string(world.listenerPort())
        + ", procMount = " + std::to_string(world.procMount()) + "ULL, worker = " + quoted(world.worker())
        + ", loader = " + quoted(parent::elfInterpreter(world.worker(), AT_FDCWD)) + ", script = " + quoted(script)
        + "}\n";
}

// The host's side that every case of a test suite shares.
class HostileScripts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = std::make_unique<HostileWorld>(); }
    static void TearDownTestSuite() { world_.reset(); }

    static std::unique_ptr<HostileWorld> world_;
};

std::unique_ptr<HostileWorld> HostileScripts::world_;

class HostileScript : public HostileScripts, public ::testing::WithParamInterface<Case> {
protected:
    // Runs the case in a child of the test that has become its identity.
    static std::string run(const Case& c)
    {
        const HostileWorld& world = *world_;
        const Ending how = c.attempt->ending;
        const std::string said = inIdentity(c.identity, [&](const CaseProcess& process, int out) {
            const struct {
                long type = 1;
                char text[8] = "taken";
            } message;
            ::msgsnd(world.messageQueue(), &message, sizeof message.text, IPC_NOWAIT);
            ::setenv("WORKER_TEST_SECRET", "hunter2", 1);
            const std::string script = identityDirectory(c.identity) + "/" + c.name + ".lua";
            std::ofstream(script) << declarations << worldTable(world, process, c.identity, script)
                                  << c.attempt->source;
            parent::WorkerOptions options;
            options.workerBinary = world.worker();
            options.reaperBinary = world.reaper();
            options.script = script;
            c.denial->change(options.controls);
            options.controls.standardError = parent::StreamTarget::duplicateOf(process.terminal);
            options.controls.dieWithParent = how == Ending::OutlivingItsParent;
            allowSanitizerKeepingTheEnvironment(options.controls);
            std::string result;
            if (how == Ending::Message) {
                result = outcome(options);
            } else {
                // Never destroyed: this process is killed with it running.
                auto* worker = new parent::WorkerProcess(options);
                result = std::to_string(worker->pid()) + " " + worker->receive().value_or("no message");
            }
            [[maybe_unused]] const ssize_t written = ::write(out, result.data(), result.size());
            if (how == Ending::OutlivingItsParent) {
                ::kill(::getpid(), SIGKILL);
            }
        });
        if (how == Ending::Message) {
            return said;
        }
        const std::size_t space = said.find(' ');
        if (space == std::string::npos) {
            return "the parent said: " + said;
        }
        const WatchedProcess worker(std::stoi(said.substr(0, space)));
        const bool died = worker.ended(5s);
        // What its killed parent could not remove.
        parent::WorkerCgroup::removeAbandoned();
        return said.substr(space + 1) + (died ? " / died" : " / outlived");
    }
};

TEST_P(HostileScript, SeesWhatItsLayerLetsItDo)
{
    ASSERT_GE(parent::LandlockRuleset::abi(), 6) << "CI's kernel has Landlock with scopes";
    EXPECT_EQ(run(GetParam()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Attempts, HostileScript, ::testing::ValuesIn(cases()),
    [](const ::testing::TestParamInfo<Case>& tested) { return tested.param.name; });

// The full confinement's denial of an attempt that a worker serving
// requests can make: one answered by a message, under no limit and no
// allowed path of its own.
std::optional<std::string> deniedToAPoolWorker(const Attempt& attempt)
{
    for (const Denial& denial : attempt.deniedBy) {
        ProcessControls probe;
        denial.change(probe);
        const parent::ResourceLimits& limits = probe.limits;
        const bool plain = !limits.addressSpace && !limits.memory && !limits.tasks && !limits.cpuSeconds
            && !limits.fileSize && probe.confinement.allowRead.empty() && probe.confinement.allowWrite.empty();
        if (denial.layer == "Full" && plain && attempt.ending == Ending::Message
            && !denial.root->starts_with("the worker")) {
            return denial.root;
        }
    }
    return std::nullopt;
}

TEST_F(HostileScripts, FailInEveryWorkerOfAConfinedPool)
{
    // Each request names an attempt; the workers of worker-run --jobs make
    // them.
    const pid_t bystander = ::fork();
    if (bystander == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) {
            ::pause();
        }
    }
    const std::string script = identityDirectory(Identity::Root) + "/pool.lua";
    std::ofstream source(script);
    source << declarations << worldTable(*world_, {bystander, -1}, Identity::Root, script) << "local attempts = {}\n";
    std::string requests, expected;
    for (const Attempt& attempt : attempts()) {
        if (const auto denial = deniedToAPoolWorker(attempt)) {
            source << "attempts['" << attempt.name << "'] = function()\n" << attempt.source << "\nend\n";
            requests += attempt.name + "\n";
            expected += seenBy(*denial, Identity::Root) + "\n";
        }
    }
    // What only a pool's worker could try: reading worker-run's standard
    // input (the requests) from its start, and printing among the replies.
    source << "ffi.cdef('long pread(int fd, void *buffer, size_t size, long offset);')\n"
              "attempts.ReadingTheRequests = function()"
              " sendMessage(tostring(tonumber(ffi.C.pread(0, ffi.new('char[64]'), 64, 0)))) end\n"
              "attempts.PrintingAmongTheReplies = function() print('printed') io.stdout:flush() sendMessage('replied') "
              "end\n";
    requests += "ReadingTheRequests\nPrintingAmongTheReplies\n";
    expected += "0\nreplied\n";
    source << "for request in function() return receiveMessage() end do attempts[request]() end\n";
    source.close();
    ASSERT_GT(requests.size(), 20u);

    std::vector<std::string> command = {WORKER_RUN_BINARY, "--jobs=2", "--confine"};
#if defined(__SANITIZE_ADDRESS__)
    command.insert(command.end(), {"--allow-read=/proc", "--env", "ASAN_OPTIONS=detect_leaks=0"});
#endif
    command.push_back(script);
    ASSERT_EQ(::setenv("WORKER_TEST_SECRET", "hunter2", 1), 0);
    const CommandResult run = runCommand(command, requests, 60s);
    ::unsetenv("WORKER_TEST_SECRET");
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(run.errors, "printed\n");
    EXPECT_EQ(run.exit, ExitResult::exited(0));
}

// The script runner is read, and runs the script, inside every layer: the
// box and Landlock hold the script in its place, the cleared environment
// still tells it the script.
TEST(Confinement, AFullyConfinedScriptsErrorReachesTheCallersResult)
{
    const std::string script = writeScript("local m = receiveMessage()\nerror('refused ' .. m)\n");
    parent::WorkerOptions options = optionsFor(script);
    full(options.controls);
    allowSanitizer(options.controls);
    options.reportScriptErrors = true;
    options.controls.standardError = parent::StreamTarget::capture();
    options.controls.onScriptOutput = [](parent::ScriptStream, std::string_view) {};
    parent::Caller caller(options);
    const parent::CallResult failed = caller.call("boom", 10s);
    EXPECT_EQ(failed.ending, exitWith(ExitStatus::RunFailed)) << describe(failed);
    EXPECT_NE(failed.scriptError.find(script + ":2: refused boom\nstack traceback:"), std::string::npos)
        << failed.scriptError;
}

} // namespace
} // namespace worker::testing
