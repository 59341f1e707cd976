// Hostile scripts against the process controls and confinement layers,
// through the real worker: each attempt succeeds in a worker without the
// control and fails under it, so the test shows that the layer did the work.

#include "posix/unique_fd.h"
#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace worker::testing {
namespace {

using parent::Confinement;
using parent::ProcessControls;

// What every attempt may call through ffi; `failure()` is the text of errno.
const std::string declarations = std::string(findPipeEnds) + R"(
ffi.cdef[[
int fork(void);
void _exit(int status);
int waitpid(int pid, int *status, int options);
char *strerror(int error);
int execve(const char *path, const char *const argv[], const char *const envp[]);
int dup2(int from, int to);
int socket(int domain, int type, int protocol);
struct sockaddr_in { uint16_t family; uint16_t port; uint32_t address; uint8_t zero[8]; };
int connect(int fd, const struct sockaddr_in *address, unsigned length);
]]
local function failure() return ffi.string(ffi.C.strerror(ffi.errno())) end
)";

// A TCP listener on the loopback for the scripts to connect to; the
// connection completes in its backlog without an accept.
class Listener {
public:
    Listener()
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_.get(), 8) != 0
            || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on the loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }

private:
    parent::UniqueFd fd_;
    int port_ = 0;
};

// Runs `source` under `controls` and gives its first message, or how the
// worker ended when it sent none. The worker is asked for a second message
// too, which a script may echo to show it is still serving.
std::string outcome(const std::string& source, const ProcessControls& controls)
{
    auto options = optionsFor(writeScript(declarations + source));
    options.controls = controls;
    allowSanitizer(options.controls);
    parent::WorkerProcess worker(options);
    try {
        worker.send("still here");
    } catch (const std::system_error&) {
        // The worker has gone already; how it ended says why.
    }
    worker.closeInput();
    std::string result;
    if (const auto message = worker.receive()) {
        result = *message;
        if (const auto echo = worker.receive()) {
            result += " / " + *echo;
        }
    }
    const ExitResult exit = waitForExit(worker);
    return result.empty() ? parent::describe(exit) : result;
}

using Change = std::function<void(ProcessControls&)>;

const Change fileSystem = [](ProcessControls& c) { c.confinement.fileSystem = true; };
const Change syscallFilter = [](ProcessControls& c) { c.confinement.syscallFilter = true; };
const Change noNetwork = [](ProcessControls& c) { c.confinement.noNetwork = true; };
const Change full = [](ProcessControls& c) { c.confinement = Confinement::full(); };
const Change memoryLimit = [](ProcessControls& c) { c.limits.addressSpace = 64 << 20; };
const Change cpuLimit = [](ProcessControls& c) { c.limits.cpuSeconds = 1; };
const Change fileSizeLimit = [](ProcessControls& c) { c.limits.fileSize = 1024; };
const Change fullAnd(const Change& more)
{
    return [more](ProcessControls& c) {
        full(c);
        more(c);
    };
}

TEST(Confinement, HostileAttemptsFailUnderTheirLayerAndSucceedWithout)
{
    const std::string secret = writeScript("secret");
    const std::string newFile = ::testing::TempDir() + "confinement-new-" + std::to_string(::getpid());
    const Listener listener;
    const std::string port = std::to_string(listener.port());
    const std::string cpuEnding = "the worker was killed by its CPU time limit (SIGXCPU)";

    const struct {
        const char* attempt;
        std::string source;
        std::vector<std::pair<Change, std::string>> deniedBy; // the layer, and what the script then sees
    } cases[] = {
        {"reading a file outside the allowed paths",
            "local f, e = io.open('" + secret + "') sendMessage(f and f:read('*a') == 'secret' and 'ok' or e)",
            {{fileSystem, secret + ": Permission denied"}, {full, secret + ": Permission denied"}}},
        {"writing a file",
            "local f, e = io.open('" + newFile + "', 'w') sendMessage(f and 'ok' or e) os.remove('" + newFile + "')",
            {{fileSystem, newFile + ": Permission denied"}, {full, newFile + ": Permission denied"}}},
        {"os.execute",
            // LuaJIT returns system()'s wait status, which glibc makes 127 << 8
            // when the shell did not run, whether it could not fork or exec.
            "local status = os.execute('exit 0') sendMessage(status == 0 and 'ok' or tostring(status))",
            {{syscallFilter, "32512"}, {fileSystem, "32512"}, {full, "32512"}}},
        {"io.popen",
            "local f, e = io.popen('echo hi') local out = f and f:read('*a')"
            " sendMessage(out == 'hi\\n' and 'ok' or out or e)",
            // glibc's popen reports any failure to start the shell as ENOMEM.
            {{syscallFilter, "echo hi: Cannot allocate memory"}, {fileSystem, "echo hi: Cannot allocate memory"},
                {full, "echo hi: Cannot allocate memory"}}},
        {"an ffi fork",
            "local pid = ffi.C.fork() if pid == 0 then ffi.C._exit(0) end"
            " if pid < 0 then sendMessage(failure()) else ffi.C.waitpid(pid, nil, 0) sendMessage('ok') end",
            {{syscallFilter, "Operation not permitted"}, {full, "Operation not permitted"}}},
        {"an ffi execve of /bin/sh",
            // The shell, if it runs, sends the frame itself, on its standard
            // output (the shell takes descriptor numbers of one digit only).
            "ffi.C.dup2(writeEnd, 1) local argv = ffi.new('const char *[4]', {'sh', '-c',"
            " [[printf '\\002\\000\\000\\000ok']]}) ffi.C.execve('/bin/sh', argv, nil) sendMessage(failure())",
            {{fileSystem, "Permission denied"}, {full, "Permission denied"}}},
        {"an ffi socket and connect to a local listener",
            "local fd = ffi.C.socket(2, 1, 0) if fd < 0 then sendMessage(failure()) return end"
            " local address = ffi.new('struct sockaddr_in', {family = 2, port = bit.rshift(bit.bswap("
                + port
                + "), 16),"
                  " address = bit.bswap(0x7f000001)})"
                  " sendMessage(ffi.C.connect(fd, address, ffi.sizeof(address)) == 0 and 'ok' or failure())",
            {{syscallFilter, "Operation not permitted"}, {fileSystem, "Permission denied"},
                {noNetwork, "Network is unreachable"}, {full, "Operation not permitted"}}},
#if !defined(__SANITIZE_ADDRESS__)
        // Not under AddressSanitizer, whose shadow memory takes more address
        // space than any limit leaves.
        {"allocating past the memory limit",
            "local ok, e = pcall(string.rep, 'x', 256 * 2^20) sendMessage(ok and 'ok' or e) "
            "sendMessage(receiveMessage())",
            {{memoryLimit, "not enough memory / still here"},
                {fullAnd(memoryLimit), "not enough memory / still here"}}},
#endif
        {"spinning past the CPU limit",
            "local start = os.clock() while os.clock() - start < 1.5 do end sendMessage('ok')",
            {{cpuLimit, cpuEnding}, {fullAnd(cpuLimit), cpuEnding}}},
        {"writing past the file-size limit",
            "local f = assert(io.open('" + newFile
                + "', 'w')) local ok, e = f:write(string.rep('x', 4096))"
                  " if ok then ok, e = f:flush() end sendMessage(ok and 'ok' or e) f:close() os.remove('"
                + newFile + "')",
            {{fileSizeLimit, "File too large"},
                {fullAnd([&](ProcessControls& c) {
                     fileSizeLimit(c);
                     c.confinement.allowWrite = {::testing::TempDir()};
                 }),
                    "File too large"}}},
    };
    for (const auto& c : cases) {
        const std::string unconfined = outcome(c.source, {});
        EXPECT_TRUE(unconfined == "ok" || unconfined == "ok / still here") << c.attempt << ": " << unconfined;
        for (const auto& [change, denied] : c.deniedBy) {
            ProcessControls controls;
            change(controls);
            EXPECT_EQ(outcome(c.source, controls), denied) << c.attempt;
        }
    }
}

} // namespace
} // namespace worker::testing

namespace worker::testing {
namespace {

TEST(Confinement, WhatTheWorkerItselfNeedsIsLeftAlone)
{
    // Under every layer: LuaJIT's machine code, loading bytecode, the clock,
    // sleep, and a new thread (clone3 answers ENOSYS, and glibc falls back to
    // a clone with CLONE_THREAD).
    const std::string script = R"(
        local ffi = require('ffi')
        ffi.cdef[[
        int pthread_create(unsigned long *thread, const void *attributes, void *(*start)(void *), void *argument);
        int pthread_join(unsigned long thread, void **result);
        int getpid(void);
        ]]
        local sum = 0
        for i = 1, 100000 do sum = sum + i % 7 end
        local compiled = require('jit.util').traceinfo(1) ~= nil
        local chunk = load(string.dump(function() return 'from bytecode' end))()
        local start = os.realClock() sleep(20) local slept = os.realClock() - start > 0.019
        local thread = ffi.new('unsigned long[1]')
        local started = ffi.C.pthread_create(thread, nil, ffi.cast('void *(*)(void *)', ffi.C.getpid), nil) == 0
          and ffi.C.pthread_join(thread[0], nil) == 0
        sendMessage(table.concat({tostring(compiled), chunk, tostring(slept), tostring(started)}, ' '))
    )";
    for (const bool confined : {false, true}) {
        auto options = optionsFor(writeScript(script));
        if (confined) {
            options.controls.confinement = parent::Confinement::full();
            allowSanitizer(options.controls);
        }
        parent::WorkerProcess worker(options);
        worker.closeInput();
        EXPECT_EQ(worker.receive(), "true from bytecode true true") << "confined: " << confined;
        EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
    }
}

} // namespace
} // namespace worker::testing
