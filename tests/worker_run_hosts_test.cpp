// worker-run --hosts: the jobs of --jobs on workers that launcher lines
// start, through a real OpenSSH server on 127.0.0.1. What a wrong hosts file
// says is tested in-process (run_options_test).

#include "remote_fixture.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace worker::testing {
namespace {

// Answers "re:" and the request; "crash" raises an error instead.
const char* const answers = R"(
while true do
  local m = receiveMessage()
  if m == nil then break end
  if m == 'crash' then error('asked to') end
  sendMessage('re:' .. m)
end
)";

// Fixture for runs whose workers are started over the SSH server that Remote provides. The helpers
// write a hosts file, build its lines and start worker-run on the answering script; tests that
// need another script call runCommand themselves.
class WorkerRunHosts : public Remote {
protected:
    // A hosts file of `text`.
    static std::string hostsFile(const std::string& text)
    {
        // writeScript serves only to get a path here; the stream then replaces the file's
        // contents. The stream is a temporary, so the text is flushed and the file closed before
        // the path is returned.
        const std::string path = writeScript("");
        std::ofstream(path) << text;
        return path;
    }

    // The launcher words of `argv` as a hosts line takes them.
    static std::string line(std::size_t workers, const std::vector<std::string>& argv)
    {
        // Two workers and the words ssh and host give "2 ssh host" and a newline. The words are
        // joined by single spaces without quoting, so none may contain a space.
        std::string text = std::to_string(workers);
        for (const std::string& word : argv) {
            text += " " + word;
        }
        return text + "\n";
    }

    // The options go before the script's path, where worker-run takes them as its own.
    CommandResult run(std::vector<std::string> options, std::string_view input) const
    {
        std::vector<std::string> argv = {WORKER_RUN_BINARY};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(script);
        return runCommand(argv, input, 60s);
    }

    // GoogleTest makes a new fixture object for each test, so each one gets its own copy of the
    // script.
    const std::string script = writeScript(answers);
};

// Counts from 0: a count of 2 with the prefix "re:" gives "re:0" and "re:1", each on its own line.
// Called with and without the prefix, it makes a request list and the replies expected for it.
std::string numberedLines(int count, const char* prefix)
{
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += prefix + std::to_string(i) + "\n";
    }
    return lines;
}

TEST_F(WorkerRunHosts, RequestsSpreadOverTheHostsAndRepliesComeInInputOrder)
{
    std::vector<std::string> byName = server.client();
    byName.front() = "ssh"; // found on PATH
    // Nothing listens on this port, so a launcher pointed at it is refused at once instead of
    // waiting for a timeout.
    const int closed = ssh::SshServer::closedPort();
    // A request that fails makes the status 1 and leaves a gap in the output, while the others are
    // still answered. A host that cannot be reached costs nothing as long as another one can take
    // its requests.
    const struct {
        const char* name;
        std::string hosts;
        std::string input;
        std::string output;
        int status;
    } cases[] = {
        {"two hosts, comments and blank lines",
            "# build machines\n\n" + line(2, server.client()) + "   \n  # the second\n" + line(1, byName),
            numberedLines(200, ""), numberedLines(200, "re:"), 0},
        {"a crash on one request", line(2, server.client()), "a\ncrash\nc\n", "re:a\nre:c\n", 1},
        {"an unreachable host beside a reachable one", line(1, server.clientFor(closed)) + line(1, server.client()),
            numberedLines(20, ""), numberedLines(20, "re:"), 0},
    };
    for (const auto& c : cases) {
        // The far end is this same machine, so the path of the binary under test is valid there
        // too.
        const CommandResult ran
            = run({"--hosts=" + hostsFile(c.hosts), std::string("--remote-worker-run=") + WORKER_RUN_BINARY}, c.input);
        EXPECT_EQ(ran.output, c.output) << c.name;
        EXPECT_EQ(ran.exit, ExitResult::exited(c.status)) << c.name << ": " << ran.errors;
        // The remote user's login shell may add lines of its own.
        if (c.status == 1) {
            EXPECT_NE(ran.errors.find("worker-run: line 2: the worker ended first: the script failed while running, "
                                      "or called os.exit(3) (status 3)\n"),
                std::string::npos)
                << c.name << ": " << ran.errors;
        }
    }
}

TEST_F(WorkerRunHosts, AnUnreachableHostAloneStopsTheRunAtOnceWithTheLaunchersLastLine)
{
    const int port = ssh::SshServer::closedPort();
    const std::vector<std::string> launcher = server.clientFor(port);
    std::string lines;
    // Many more requests than workers, so that a report for each request, or a new start for each,
    // would show in the errors.
    for (int i = 0; i < 200; ++i) {
        lines += "line " + std::to_string(i) + "\n";
    }
    // No --remote-worker-run is needed, as the connection is refused before anything could start
    // at the far end.
    const CommandResult ran = run({"--hosts=" + hostsFile(line(2, launcher))}, lines);
    EXPECT_EQ(ran.output, "");
    // ssh's own words come first, once a start; then one line for the run,
    // and none for each request.
    const std::string refused = "ssh: connect to host 127.0.0.1 port " + std::to_string(port) + ": Connection refused";
    // Position 0 means that ssh's line opens the output. ssh ends it with a carriage return and a
    // newline, while worker-run quotes it below without the carriage return.
    EXPECT_EQ(ran.errors.find(refused + "\r\n"), 0U) << ran.errors;
    // Joins the launcher's words with single spaces, the way the final message shows them.
    std::string words;
    for (const std::string& word : launcher) {
        words += (words.empty() ? "" : " ") + word;
    }
    const std::string stopped = "worker-run: the workers fail before their first reply: " + words
        + ": the launcher exited with status 255 before the remote worker-run was up: " + refused + "\n";
    EXPECT_TRUE(ran.errors.ends_with(stopped)) << ran.errors;
    EXPECT_EQ(ran.errors.find("worker-run: line "), std::string::npos) << ran.errors;
    // 125 sets a run that could not get going apart from the 1 of a run in which single requests
    // failed.
    EXPECT_EQ(ran.exit, ExitResult::exited(125));
}

TEST_F(WorkerRunHosts, AScriptReadsNoRequestsAndPrintsNoReply)
{
    // The far end's standard input is the connection, its standard output
    // the replies' way back.
    const std::string reader = writeScript(R"(
local ffi = require('ffi')
ffi.cdef('long pread(int fd, void *buffer, size_t size, long offset);')
for request in function() return receiveMessage() end do
  print('said ' .. request)
  io.stdout:flush()
  sendMessage(request .. ' read ' .. tonumber(ffi.C.pread(0, ffi.new('char[64]'), 64, 0)))
end
)");
    // pread at offset 0 returns 0 at the end of a file such as /dev/null, but fails with -1 on a
    // pipe or socket. "read 0" thus shows that descriptor 0 is not the connection. tonumber is
    // there because LuaJIT returns a C long as a 64-bit cdata, which would print with a suffix.
    const CommandResult ran = runCommand({WORKER_RUN_BINARY, "--hosts=" + hostsFile(line(1, server.client())),
                                             std::string("--remote-worker-run=") + WORKER_RUN_BINARY, reader},
        "a\nb\n", 60s);
    // The output holds the replies alone; what the script prints has to turn up on standard error
    // instead.
    EXPECT_EQ(ran.output, "a read 0\nb read 0\n");
    // The remote user's login shell may add lines of its own.
    EXPECT_NE(ran.errors.find("said a\nsaid b\n"), std::string::npos) << ran.errors;
    EXPECT_EQ(ran.exit, ExitResult::exited(0)) << ran.errors;
}

// A port of 127.0.0.1 that takes connections while it lives.
class Listener {
public:
    // The port is left at 0, so the kernel picks a free one and concurrent tests do not collide.
    Listener()
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: bind assigns the port, listen opens it and getsockname reads back
        // which one it was. A failed socket call needs no check of its own, since bind then fails
        // on the invalid descriptor.
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_.get(), 8) != 0
            || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no listening socket on 127.0.0.1");
        }
        // The address holds the port in network byte order. It is kept in host order, and the
        // probing script converts it back with htons.
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }

private:
    // Owns the socket, which is closed with the object and also when the constructor throws.
    parent::UniqueFd fd_;
    int port_ = 0;
};

TEST_F(WorkerRunHosts, TheWorkersProcessOptionsHoldForTheRemoteWorker)
{
    // Has to outlive the runs below. Nothing accepts the connections: the kernel completes them
    // and keeps them in the backlog of 8, and only the two requests of the unconfined case are
    // expected to connect.
    const Listener listener;
    // Reads the file each request names, and connects to the listener.
    const std::string prober = writeScript(R"(
local ffi = require('ffi')
ffi.cdef[[
struct address { uint16_t family; uint16_t port; uint32_t host; char zero[8]; };
int socket(int, int, int);
int connect(int, const struct address*, unsigned);
uint16_t htons(uint16_t);
uint32_t inet_addr(const char*);
]]
local function connects()
  local fd = ffi.C.socket(2, 1, 0)
  local address = ffi.new('struct address', 2, ffi.C.htons()" + std::to_string(listener.port()) + R"(), ffi.C.inet_addr('127.0.0.1'))
  return fd >= 0 and ffi.C.connect(fd, address, ffi.sizeof(address)) == 0
end
for request in function() return receiveMessage() end do
  local file = io.open(request)
  sendMessage((file and 'read' or 'denied') .. (connects() and ' connected' or ' cut off'))
end
)");
    const std::string outside = writeScript("outside");
    // ssh hands its command to the remote login shell as one string, which the shell splits again.
    // The spaces in this name show whether the option arrives whole.
    const std::string allowed = writeScript("") + " with a space";
    std::ofstream(allowed) << "allowed";
    const std::string hosts = hostsFile(line(1, server.client()));
    // The first line of each output is for the file outside, the second for the allowed one.
    // --no-network cuts off the connection but leaves both files readable, whereas --confine also
    // denies the file that was not allowed.
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string output;
    } cases[] = {
        {"unconfined", {}, "read connected\nread connected\n"},
        {"confined", {"--confine", "--allow-read=" + allowed}, "denied cut off\nread cut off\n"},
        {"no network alone", {"--no-network"}, "read cut off\nread cut off\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv
            = {WORKER_RUN_BINARY, "--hosts=" + hosts, std::string("--remote-worker-run=") + WORKER_RUN_BINARY};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(prober);
        // The requests are the two paths, one on each line, so spaces within a path do no harm
        // here.
        const CommandResult ran = runCommand(argv, outside + "\n" + allowed + "\n", 60s);
        EXPECT_EQ(ran.output, c.output) << c.name << ": " << ran.errors;
        EXPECT_EQ(ran.exit, ExitResult::exited(0)) << c.name << ": " << ran.errors;
    }
}

} // namespace
} // namespace worker::testing
