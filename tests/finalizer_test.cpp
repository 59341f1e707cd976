// Hostile scripts: finalizers that call the worker's functions or raise
// while the worker is inside one of them. A collector step can run at any
// allocation, and so in the middle of receiveMessage, while it makes the
// message's string or raises an error.

#include "case_names.h"
#include "support.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace worker::testing {
namespace {

// Frames that differ in size and content, some large enough to pace the
// collector, so that a frame read over another's bytes shows.
std::string frameBody(int index)
{
    const std::size_t size = index % 200 == 199 ? (1 << 20) + 4096 : (static_cast<std::size_t>(index) * 7919) % 65536;
    std::string body = "#" + std::to_string(index) + ":";
    body.resize(body.size() + size, static_cast<char>('a' + index % 26));
    return body;
}

int indexOf(const std::string& body)
{
    return std::stoi(body.substr(1, body.find(':') - 1));
}

// Sends `frames` messages made by `body` on a thread of its own while the
// test receives, then closes the worker's input. A failure to send fails the
// test; on the way out the worker is killed first if the test is cut short,
// so that the thread always ends.
class BackgroundSender {
public:
    BackgroundSender(parent::WorkerProcess& worker, int frames, std::string (*body)(int))
        : worker_(worker)
        , thread_([this, frames, body] {
            try {
                for (int i = 0; i < frames; ++i) {
                    worker_.send(body(i), 30s);
                }
                worker_.closeInput();
            } catch (const std::exception& error) {
                ADD_FAILURE() << "sending: " << error.what();
            }
        })
    {
    }
    ~BackgroundSender()
    {
        if (::testing::Test::HasFailure()) {
            worker_.kill();
        }
    }

private:
    parent::WorkerProcess& worker_;
    std::jthread thread_;
};

// The main loop echoes every message; `finalizer` runs from the collector
// for each of the many proxies the loop leaves behind.
std::string echoWithFinalizers(const std::string& finalizer)
{
    return "local function finalize()\n" + finalizer
        + "\nend\n"
          "while true do\n"
          "  local message = receiveMessage()\n"
          "  if message == nil then break end\n"
          "  sendMessage(message)\n"
          "  for i = 1, 4 do getmetatable(newproxy(true)).__gc = finalize end\n"
          "end\n";
}

struct ReentryCase {
    const char* name;
    const char* finalizer;
    bool answersToo; // whether finalizers take messages as well
    friend std::ostream& operator<<(std::ostream& out, const ReentryCase& c) { return out << c.name; }
};

class ReenteringTheWorkersFunctions : public ::testing::TestWithParam<ReentryCase> {};

INSTANTIATE_TEST_SUITE_P(Finalizers, ReenteringTheWorkersFunctions,
    ::testing::Values(
        ReentryCase{"receiving and echoing", "local m = receiveMessage() if m then sendMessage(m) end", true},
        ReentryCase{"sending and sleeping", "sendMessage('') if math.random(50) == 1 then sleep(1) end", false}),
    ByCaseName());

TEST_P(ReenteringTheWorkersFunctions, LosesAndCorruptsNothing)
{
    constexpr int frames = 4000;
    parent::WorkerProcess worker(optionsFor(writeScript(echoWithFinalizers(GetParam().finalizer))));
    BackgroundSender sender(worker, frames, frameBody);
    std::map<int, int> seen;
    int expected = 0;
    bool inOrder = true;
    while (const auto message = worker.receive(30s)) {
        if (message->empty()) {
            continue; // a finalizer's own
        }
        const int index = indexOf(*message);
        if (*message != frameBody(index)) {
            ADD_FAILURE() << "frame " << index << " came as " << message->size() << " bytes";
            break;
        }
        ++seen[index];
        inOrder = inOrder && index == expected++;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(frames));
    for (const auto& [index, times] : seen) {
        EXPECT_EQ(times, 1) << "frame " << index;
    }
    if (!GetParam().answersToo) {
        EXPECT_TRUE(inOrder);
    }
    if (!HasFailure()) {
        EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
    }
}

// An error a finalizer raises surfaces from whatever allocation ran it,
// receiveMessage included; the frame read meanwhile comes with the next call.
std::string mixedBody(int index)
{
    return frameBody(index % 200 == 199 ? index : index % 1000);
}

TEST(Finalizers, AnErrorRaisedInsideReceiveMessageKeepsTheFrameForTheNextCall)
{
    parent::WorkerProcess worker(
        optionsFor(writeScript("local errors, calls = 0, 0\n"
                               "local function raise() error('from a finalizer') end\n"
                               "local function receive()\n"
                               "  calls = calls + 1\n"
                               "  if calls % 20 == 0 then getmetatable(newproxy(true)).__gc = raise end\n"
                               "  return receiveMessage()\n"
                               "end\n"
                               "local function report() return 'errors ' .. errors end\n"
                               "while true do\n"
                               "  local ok, message = pcall(receive)\n"
                               "  if not ok then errors = errors + 1\n"
                               "  elseif message == nil then break\n"
                               "  else sendMessage(message) end\n"
                               "end\n"
                               "local ok, text repeat ok, text = pcall(report) until ok\n"
                               "sendMessage(text)\n")));
    constexpr int frames = 20000;
    BackgroundSender sender(worker, frames, mixedBody);
    for (int i = 0; i < frames && !HasFailure(); ++i) {
        const auto message = worker.receive(30s);
        EXPECT_TRUE(message) << "frame " << i << " never came";
        EXPECT_EQ(message.value_or("nothing"), mixedBody(i)) << "frame " << i;
    }
    if (!HasFailure()) {
        const auto report = worker.receive();
        EXPECT_TRUE(report && *report != "errors 0") << "no finalizer raised: the test shows nothing";
        EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
    }
}

// A failed call's error text is pushed once the C++ exception has been
// handled: a finalizer that runs then and raises a Lua error of its own,
// through another of Lua's C functions, must not end the process.
TEST(Finalizers, ALuaErrorWhileAnErrorTextIsPushedIsNoCrash)
{
    const std::string broken = writeScript("this is not Lua");
    const std::string script = writeScript("package.path = '" + broken.substr(0, broken.rfind('/') + 1)
        + "?.lua'\n"
          "local module = '"
        + broken.substr(broken.rfind('/') + 1, broken.size() - broken.rfind('/') - 5)
        + "'\n"
          "local function finalize() pcall(require, module) end\n"
          "local failures = 0\n"
          "for i = 1, 20000 do\n"
          "  getmetatable(newproxy(true)).__gc = finalize\n"
          "  if not pcall(receiveMessage) then failures = failures + 1 end\n"
          "end\n"
          "os.exit(failures == 20000 and 0 or 1)\n");
    // Reads from a descriptor that is not open: every call fails. The
    // 20000 calls and their finalizers take seconds on a busy machine.
    const CommandResult run = runCommand({WORKER_BINARY, "999", "1", script}, "", 30s);
    EXPECT_EQ(run.exit, exitWith(ExitStatus::Finished));
    EXPECT_EQ(run.errors, "");
}

} // namespace
} // namespace worker::testing
