/*
 * Gives the tests their shared ways to run something and collect what it did. Scripts and command
 * input go through writeScript into files; runScript starts a worker on such a file by way of
 * optionsFor and waitForExit, while runCommand spawns any program with files as its three streams.
 * inChildProcess forks the test itself and collects output over a pipe. A worker or command that
 * outlasts its time-out is recorded as a test failure and killed, so the caller still gets an exit
 * result.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace worker::testing {

std::string writeScript(std::string_view contents)
{
    // Atomic, so that threads of one process that write scripts at the same time get different
    // numbers.
    static std::atomic<int> count{0};
    // Short, as Lua's messages name a path whole only up to 59 bytes; the
    // process id keeps a forked child's names apart.
    const std::string path
        = ::testing::TempDir() + std::to_string(::getpid()) + "-" + std::to_string(count++) + ".lua";
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    // A file that cannot be opened adds nothing here, so it reads as an empty string, like an
    // empty file.
    contents << file.rdbuf();
    return contents.str();
}

parent::WorkerOptions optionsFor(const std::string& scriptPath)
{
    parent::WorkerOptions options;
    options.workerBinary = WORKER_BINARY;
    options.script = scriptPath;
    // Set for the suite's run under full confinement: the existing tests
    // then show that confinement leaves the worker's behaviour alone. Their
    // scripts may read what some of them read besides their own file: their
    // process's status in /proc, a FIFO in the temporary directory.
    if (std::getenv("WORKER_TESTS_CONFINED") != nullptr) {
        options.controls.confinement = parent::Confinement::full();
        // This assignment replaces the list, so it must come before allowSanitizer, which appends
        // to it.
        options.controls.confinement.allowRead = {"/proc", ::testing::TempDir()};
        allowSanitizer(options.controls);
    }
    return options;
}

void allowSanitizer([[maybe_unused]] parent::ProcessControls& controls)
{
#if defined(__SANITIZE_ADDRESS__)
    if (controls.confinement.any()) {
        controls.confinement.allowRead.push_back("/proc");
        // Placed ahead of the inherited variables, so a lookup that takes the first match finds it
        // even if the test has its own ASAN_OPTIONS.
        std::vector<std::string> environment{"ASAN_OPTIONS=detect_leaks=0"};
        for (char** variable = environ; *variable != nullptr; ++variable) {
            environment.emplace_back(*variable);
        }
        controls.environment = environment;
    }
#endif
}

ExitResult exitWith(ExitStatus status)
{
    return ExitResult::exited(status);
}

ExitResult waitForExit(parent::WorkerProcess& worker, std::chrono::milliseconds timeout)
{
    const auto result = worker.wait(timeout);
    if (!result) {
        // ADD_FAILURE does not leave the function, so the worker is still killed and its result
        // returned.
        ADD_FAILURE() << "the worker did not end within " << timeout.count() << " ms";
        return worker.kill();
    }
    return *result;
}

// The leading blank lets this be appended to other Lua source. From "VmHWM:   5120 kB" it sends
// "5120".
const std::string reportPeakMemory
    = " sendMessage(io.open('/proc/self/status'):read('*a'):match('VmHWM:%s*(%d+) kB'))";

// fcntl gives -1 for a closed descriptor, which skips it. The mask keeps only the access bits:
// flags of 2049 (O_WRONLY with O_NONBLOCK) leave 1, so 'write'. A descriptor open for both counts
// as 'write' too.
const char* const findPipeEnds = R"(
local ffi = require('ffi')
ffi.cdef('int fcntl(int fd, int command, ...);')
local F_GETFL, O_ACCMODE, O_RDONLY = 3, 3, 0
local openEnds, readEnd, writeEnd = {}
for fd = 3, 1023 do
  local flags = ffi.C.fcntl(fd, F_GETFL)
  if flags >= 0 then
    local reads = bit.band(flags, O_ACCMODE) == O_RDONLY
    openEnds[#openEnds + 1] = reads and 'read' or 'write'
    if reads then readEnd = fd else writeEnd = fd end
  end
end
)";

std::string inChildProcess(const std::function<void(int)>& body)
{
    parent::Pipe pipe = parent::makePipe();
    const pid_t pid = ::fork();
    if (pid == 0) {
        pipe.readEnd.reset();
        body(pipe.writeEnd.get());
        ::_exit(0);
    }
    // With the parent's copy closed, the child's exit ends the pipe and read returns 0; otherwise
    // the loop would wait out its time-out.
    pipe.writeEnd.reset();
    std::string written;
    char buffer[256];
    pollfd ready{pipe.readEnd.get(), POLLIN, 0};
    // The ten seconds apply to each wait for data, not to the child's whole run.
    while (::poll(&ready, 1, 10000) == 1) {
        const ssize_t n = ::read(pipe.readEnd.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        written.append(buffer, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return written;
}

std::string wordsOf(const std::vector<std::string>& words)
{
    std::string joined;
    for (const std::string& word : words) {
        // The blank goes before each word once there is text: {"ssh", "-p", "22"} gives "ssh -p
        // 22". Nothing is quoted.
        joined += (joined.empty() ? "" : " ") + word;
    }
    return joined;
}

CommandResult runCommand(
    const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds timeout)
{
    // Files rather than pipes, so the command never waits on the test.
    const std::string inputPath = writeScript(input);
    // Derived from the unique input path, so commands running side by side do not share files.
    const std::string outputPath = inputPath + ".out";
    const std::string errorsPath = inputPath + ".err";
    const auto openFile = [](const std::string& path, int flags) {
        // O_CLOEXEC keeps these descriptors themselves out of the command, which gets them as its
        // streams. The mode matters only where O_CREAT is given.
        return parent::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    };
    const parent::UniqueFd in = openFile(inputPath, O_RDONLY);
    const parent::UniqueFd out = openFile(outputPath, O_WRONLY | O_CREAT | O_TRUNC);
    const parent::UniqueFd err = openFile(errorsPath, O_WRONLY | O_CREAT | O_TRUNC);
    parent::ChildOptions options;
    options.controls.standardInput = parent::StreamTarget::duplicateOf(in.get());
    options.controls.standardOutput = parent::StreamTarget::duplicateOf(out.get());
    options.controls.standardError = parent::StreamTarget::duplicateOf(err.get());
    auto child = parent::ChildProcess::spawn(argv, options);
    const auto result = child.wait(timeout);
    if (!result) {
        ADD_FAILURE() << argv[0] << " did not end within " << timeout.count() << " ms";
    }
    // After a time-out the files still hold what the command wrote before it was killed.
    const ExitResult exit = result ? *result : child.kill();
    return {exit, readFile(outputPath), readFile(errorsPath)};
}

ExitResult runScript(std::string_view source, std::chrono::milliseconds timeout)
{
    parent::WorkerProcess worker(optionsFor(writeScript(source)));
    // Closed before the wait, so a script that reads messages until there are no more can finish.
    worker.closeInput();
    return waitForExit(worker, timeout);
}

} // namespace worker::testing
