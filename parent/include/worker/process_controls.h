#pragma once

// What a parent may set for the worker's process before it starts: its
// environment, standard streams, resource limits and confinement. Every
// control is off by default, so a worker started without them runs as the
// parent does. docs/confinement.md says what each layer needs from the kernel.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace worker::parent {

// Where one of the worker's standard streams goes.
struct StreamTarget {
    enum class Kind {
        Inherit,    // the parent's own stream
        Null,       // /dev/null
        File,       // `path`, created if need be; output is appended
        Descriptor, // a duplicate of the parent's descriptor `descriptor`
        Capture,    // output only: read by the library, handed to onScriptOutput line by line
    };
    Kind kind = Kind::Inherit;
    std::string path;
    int descriptor = -1;

    static StreamTarget inherit() { return {}; }
    static StreamTarget null() { return {Kind::Null, {}, -1}; }
    static StreamTarget file(std::string path) { return {Kind::File, std::move(path), -1}; }
    static StreamTarget duplicateOf(int descriptor) { return {Kind::Descriptor, {}, descriptor}; }
    static StreamTarget capture() { return {Kind::Capture, {}, -1}; }
};

enum class ScriptStream { Output, Error };

// Called with each line a captured stream carries, without its newline, on a
// thread of the library's own: it must not throw. A line longer than
// maxCapturedLine bytes comes in pieces of that size; a last line without a
// newline comes when the worker has ended. WorkerProcess::wait() and kill()
// return once every line has been handled, so the handler must not wait for
// the thread that calls them.
using ScriptOutputHandler = std::function<void(ScriptStream stream, std::string_view line)>;
inline constexpr std::size_t maxCapturedLine = 64 * 1024;

// Resource limits, set in the child before the worker starts; each applies
// only when given.
struct ResourceLimits {
    // Address space in bytes (RLIMIT_AS): an allocation past it fails, and a
    // script sees "not enough memory". It counts mappings, not memory used.
    std::optional<std::uint64_t> addressSpace;
    // Memory in bytes. Under the cgroup layer, the cgroup's limit, which
    // counts everything the worker makes the system hold: its pages, the page
    // cache it fills, shared memory and memfds, pipe buffers and kernel
    // memory; past it the kernel's OOM killer ends the worker (SIGKILL).
    // Without that layer in force it limits the address space instead, as
    // addressSpace does (the smaller of the two when both are given).
    std::optional<std::uint64_t> memory;
    // Tasks: processes and threads, the reaper of the namespaces layer
    // included. Under the cgroup layer, the cgroup's task limit; without it,
    // RLIMIT_NPROC (the smaller with `processes`), which counts only the
    // worker's own tasks when it has a user namespace of its own, and never
    // binds root. A thread past it fails to start ("Resource temporarily
    // unavailable").
    std::optional<std::uint64_t> tasks;
    // CPU seconds (RLIMIT_CPU): the worker is then killed by SIGXCPU, which
    // describe() names; SIGKILL follows a second later if it is caught.
    std::optional<std::uint64_t> cpuSeconds;
    // Open descriptors (RLIMIT_NOFILE): no descriptor numbered this or
    // above can be opened; the worker's standard streams and pipes count.
    std::optional<std::uint64_t> openFiles;
    // Largest file written, in bytes (RLIMIT_FSIZE). The worker starts with
    // SIGXFSZ ignored, so a write past it fails with "File too large".
    std::optional<std::uint64_t> fileSize;
    // Processes of the worker's user (RLIMIT_NPROC): it counts all of them
    // in the worker's user namespace, and does not bind root. The seccomp
    // layer is what stops a fork.
    std::optional<std::uint64_t> processes;
    bool noCoreDumps = false; // RLIMIT_CORE 0
};

// The confinement layers, in the order the child takes them; `full()` asks
// for all of them. docs/confinement.md says what each stops.
struct Confinement {
    // A session of its own (setsid), without a controlling terminal, so that
    // no terminal ioctl (TIOCSTI) or hang-up reaches the parent's terminal.
    bool newSession = false;
    // No capabilities in any namespace: empty bounding, permitted,
    // effective, inheritable and ambient sets, locked by securebits. Through
    // a user namespace of its own, root parent or not, in which the parent's
    // uid and gid stand for themselves (so the files it writes are the
    // parent's user's) and setgroups is denied.
    bool noCapabilities = false;
    // A cgroup of its own, in which limits.memory and limits.tasks hold
    // (cgroup v1's memory and pids controllers, or v2), removed when the
    // worker is reaped.
    bool cgroup = false;
    // PID, IPC, UTS and cgroup namespaces of its own. A small reaper of the
    // library's (ChildOptions::reaper, WorkerOptions::reaperBinary) is pid 1
    // of the PID namespace: it passes every signal on to the worker, hands
    // the worker's exact ending to the parent, and lets the worker exec only
    // once, its own start.
    bool namespaces = false;
    // A network namespace of its own, with nothing but a loopback that is
    // down.
    bool noNetwork = false;
    // A mount namespace whose root is an empty tmpfs, read-only, holding
    // what the worker needs read-only (its binary, the loader, the system's
    // library directories and ld.so.cache, the Lua search directories, the
    // local time zone, the script), `allowRead` read-only and `allowWrite`
    // read-write (nosuid, nodev) at their own paths, the working directory,
    // and a /dev of null, zero, full, random and urandom. No host /proc and
    // no /sys: "/proc" in `allowRead` gives the worker a /proc of a PID
    // namespace of its own (made for it, with the reaper, even without the
    // namespaces layer) instead of the host's.
    bool box = false;
    // PR_SET_NO_NEW_PRIVS: no exec gains privileges (set-user-ID, file
    // capabilities). The namespaces, seccomp and Landlock layers turn it on
    // too.
    bool noNewPrivileges = false;
    // Landlock: read access only to what the box holds and to `allowRead`;
    // read and write to `allowWrite`; execute only the worker; on ABI 4 and
    // later no TCP bind or connect, on ABI 6 and later no signal or abstract
    // socket outside the worker.
    bool fileSystem = false;
    std::vector<std::string> allowRead;
    std::vector<std::string> allowWrite;
    // A seccomp filter that allows only the system calls the worker, LuaJIT
    // and the standard libraries need, some only in their harmless forms;
    // every other call fails with EPERM.
    bool syscallFilter = false;
    // Unless ProcessControls::environment is given (which is then used
    // exactly), the worker starts with nothing but PATH=/usr/bin:/bin
    // rather than the parent's environment.
    bool clearEnvironment = false;
    // Start with the layers the kernel offers rather than fail when one is
    // missing; WorkerProcess::confinement() says which are in force.
    bool bestEffort = false;

    static Confinement full()
    {
        Confinement all;
        all.newSession = all.noCapabilities = all.cgroup = all.namespaces = all.noNetwork = all.box = true;
        all.noNewPrivileges = all.fileSystem = all.syscallFilter = all.clearEnvironment = true;
        return all;
    }
    bool any() const
    {
        return newSession || noCapabilities || cgroup || namespaces || noNetwork || box || noNewPrivileges || fileSystem
            || syscallFilter || clearEnvironment;
    }
};

// What holds a limit of ResourceLimits that has two ways to hold it.
enum class LimitedBy {
    Nothing,       // not asked for
    Cgroup,        // the cgroup layer
    ResourceLimit, // RLIMIT_AS for memory, RLIMIT_NPROC for tasks
};

// The layers that hold a started worker.
struct ConfinementInForce {
    bool newSession = false;
    bool userNamespace = false; // the parent's ids mapped to themselves
    bool noCapabilities = false;
    int cgroupVersion = 0; // 0: no cgroup layer, 1 or 2
    bool namespaces = false;
    bool singleExec = false; // the reaper lets the worker exec only once
    bool noNetwork = false;
    bool box = false;
    bool noNewPrivileges = false;
    int landlockAbi = 0; // 0: no Landlock layer
    bool syscallFilter = false;
    bool clearedEnvironment = false;
    LimitedBy memoryLimit = LimitedBy::Nothing;
    LimitedBy tasksLimit = LimitedBy::Nothing;
    bool operator==(const ConfinementInForce&) const = default;
};

// Everything a parent sets for the worker's process besides its command line.
struct ProcessControls {
    // NAME=VALUE, exactly these (none at all when empty); nothing keeps the
    // parent's environment, or, under Confinement::clearEnvironment, gives
    // only PATH=/usr/bin:/bin.
    std::optional<std::vector<std::string>> environment;
    // The worker's working directory, from which a relative script path is
    // taken; empty keeps the parent's.
    std::string workingDirectory;
    StreamTarget standardInput;
    StreamTarget standardOutput;
    StreamTarget standardError;
    ScriptOutputHandler onScriptOutput; // needed by a captured stream
    ResourceLimits limits;
    // SIGKILL the worker when the thread that started it ends
    // (PR_SET_PDEATHSIG), so a parent that is killed leaves no worker behind.
    // Under the namespaces layer the reaper has it, and the whole PID
    // namespace ends with the reaper.
    bool dieWithParent = false;
    Confinement confinement;
};

// In words, in the order the child takes the layers: "new session, user
// namespace, no capabilities, cgroup v1, PID/IPC/UTS/cgroup namespaces, one
// exec, network namespace, mount box, no_new_privs, Landlock (ABI 7, files
// and TCP), seccomp filter, cleared environment, memory limit in the cgroup,
// tasks limit in the cgroup", or "none".
std::string describe(const ConfinementInForce& layers);

} // namespace worker::parent
