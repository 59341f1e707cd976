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

// Resource limits (setrlimit), set in the child before the worker starts;
// each applies only when given.
struct ResourceLimits {
    // Address space in bytes (RLIMIT_AS): an allocation past it fails, and a
    // script sees "not enough memory". It counts mappings, not memory used.
    std::optional<std::uint64_t> addressSpace;
    // CPU seconds (RLIMIT_CPU): the worker is then killed by SIGXCPU, which
    // describe() names; SIGKILL follows a second later if it is caught.
    std::optional<std::uint64_t> cpuSeconds;
    // Open descriptors (RLIMIT_NOFILE): no descriptor numbered this or
    // above can be opened; the worker's standard streams and pipes count.
    std::optional<std::uint64_t> openFiles;
    // Largest file written, in bytes (RLIMIT_FSIZE). The worker starts with
    // SIGXFSZ ignored, so a write past it fails with "File too large".
    std::optional<std::uint64_t> fileSize;
    // Processes of the worker's user (RLIMIT_NPROC): it counts all of them,
    // and does not bind root. The seccomp layer is what stops a fork.
    std::optional<std::uint64_t> processes;
    bool noCoreDumps = false; // RLIMIT_CORE 0
};

// The confinement layers; `full()` asks for all of them.
struct Confinement {
    // PR_SET_NO_NEW_PRIVS: no exec gains privileges (set-user-ID, file
    // capabilities). The seccomp and Landlock layers turn it on too.
    bool noNewPrivileges = false;
    // A seccomp filter denying sockets, new processes, ptrace, mounts and
    // namespaces, keyrings, BPF, perf events and io_uring, with EPERM.
    bool syscallFilter = false;
    // Landlock: read access only to the system's libraries, the worker and
    // the script, and to `allowRead`; read and write to `allowWrite`;
    // execute only the worker; on ABI 4 and later no TCP bind or connect.
    bool fileSystem = false;
    std::vector<std::string> allowRead;
    std::vector<std::string> allowWrite;
    // A network namespace of its own, with nothing but a loopback that is
    // down (through a user namespace when the parent is not privileged).
    bool noNetwork = false;
    // Start with the layers the kernel offers rather than fail when one is
    // missing; WorkerProcess::confinement() says which are in force.
    bool bestEffort = false;

    static Confinement full()
    {
        Confinement all;
        all.noNewPrivileges = all.syscallFilter = all.fileSystem = all.noNetwork = true;
        return all;
    }
    bool any() const { return noNewPrivileges || syscallFilter || fileSystem || noNetwork; }
};

// The layers that hold a started worker.
struct ConfinementInForce {
    bool noNewPrivileges = false;
    bool syscallFilter = false;
    int landlockAbi = 0; // 0: no Landlock layer
    bool noNetwork = false;
    bool operator==(const ConfinementInForce&) const = default;
};

// Everything a parent sets for the worker's process besides its command line.
struct ProcessControls {
    // NAME=VALUE, exactly these (none at all when empty); nothing keeps the
    // parent's environment.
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
    bool dieWithParent = false;
    Confinement confinement;
};

// In words: "no_new_privs, seccomp filter, Landlock (ABI 7, files and TCP),
// network namespace", or "none".
std::string describe(const ConfinementInForce& layers);

} // namespace worker::parent
