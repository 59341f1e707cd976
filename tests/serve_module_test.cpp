// The worker.serve Lua module through the real worker: one reply to each
// request, also when the handler raises, the handler's error on standard
// error, and standard output that reaches a captured stream line by line.

#include "call_result_printer.h"
#include "process_checks.h"
#include "support.h"

#include <worker/caller.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace worker::testing {
namespace {

using parent::Caller;
using parent::CallResult;

// A handler for each kind of reply; "boom" raises, "print" prints a line,
// "last" ends the loop. After the loop it says so on standard error.
std::string servingScript()
{
    return writeScript(R"(package.path = ')" LUA_MODULES_DIR R"(/?.lua;' .. package.path
local serve = require('worker.serve')
serve(function(request)
  if request == 'boom' then error('boom') end
  if request == 'nothing' then return nil end
  if request == 'number' then return 42 end
  if request == 'print' then print('printed while serving') end
  if request == 'last' then return 'the last', true end
  return 're:' .. request
end)
io.stderr:write('serve returned\n')
)");
}

// The lines a worker writes on its standard output and error, as they come.
class CapturedLines {
public:
    void capture(parent::WorkerOptions& options)
    {
        options.controls.standardOutput = parent::StreamTarget::capture();
        options.controls.standardError = parent::StreamTarget::capture();
        options.controls.onScriptOutput = [this](parent::ScriptStream stream, std::string_view line) {
            const std::lock_guard guard(lock_);
            (stream == parent::ScriptStream::Output ? output_ : errors_).emplace_back(line);
            arrived_.notify_all();
        };
    }

    // Waits, bounded, until standard output holds `line`.
    bool awaitOutput(const std::string& line)
    {
        std::unique_lock guard(lock_);
        return arrived_.wait_for(
            guard, 10s, [&] { return std::find(output_.begin(), output_.end(), line) != output_.end(); });
    }

    std::vector<std::string> errors() const
    {
        const std::lock_guard guard(lock_);
        return errors_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<std::string> output_;
    std::vector<std::string> errors_;
};

TEST(WorkerServe, AnswersEachRequestOnceInOrder)
{
    const std::vector<std::string> requests{"a", "", std::string("zero\0byte", 9), "nothing", "number", "boom", "b"};
    const std::string script = servingScript();
    for (const bool nonBlocking : {false, true}) {
        auto options = optionsFor(script);
        options.nonBlockingInbound = nonBlocking;
        CapturedLines lines;
        lines.capture(options);
        Caller caller(options);
        const std::vector<CallResult> expected{CallResult::replied("re:a"), CallResult::replied("re:"),
            CallResult::replied("re:" + requests[2]), CallResult::replied(""), CallResult::replied("42"),
            CallResult::replied(script + ":4: boom"), CallResult::replied("re:b")};
        EXPECT_EQ(caller.callAll(requests, requests.size(), 10s), expected) << "non-blocking: " << nonBlocking;
        // The end of its input ends the loop.
        EXPECT_EQ(caller.finish(5s), exitWith(ExitStatus::Finished)) << "non-blocking: " << nonBlocking;
        EXPECT_EQ(lines.errors().back(), "serve returned") << "non-blocking: " << nonBlocking;
    }
}

TEST(WorkerServe, AHandlersErrorGoesToStandardErrorWithItsTraceback)
{
    const std::string script = servingScript();
    auto options = optionsFor(script);
    CapturedLines lines;
    lines.capture(options);
    Caller caller(options);
    EXPECT_EQ(caller.call("boom", 10s), CallResult::replied(script + ":4: boom"));
    EXPECT_EQ(caller.call("after", 10s), CallResult::replied("re:after"));
    EXPECT_EQ(caller.finish(5s), exitWith(ExitStatus::Finished));
    const std::vector<std::string> errors = lines.errors();
    ASSERT_GE(errors.size(), 4u);
    EXPECT_EQ(errors[0], script + ":4: boom");
    EXPECT_EQ(errors[1], "stack traceback:");
    EXPECT_EQ(errors[2], "\t[C]: in function 'error'");
    EXPECT_EQ(errors[3], "\t" + script + ":4: in function <" + script + ":3>");
    EXPECT_EQ(errors.back(), "serve returned");
}

TEST(WorkerServe, WhatAHandlerPrintsReachesACapturedStreamAsItIsPrinted)
{
    auto options = optionsFor(servingScript());
    CapturedLines lines;
    lines.capture(options);
    Caller caller(options);
    EXPECT_EQ(caller.call("print", 10s), CallResult::replied("re:print"));
    // While the worker still runs, waiting for its next request: a fully
    // buffered standard output would hold the line until it ends.
    EXPECT_TRUE(lines.awaitOutput("printed while serving"));
    EXPECT_FALSE(caller.ended());
    EXPECT_EQ(caller.finish(5s), exitWith(ExitStatus::Finished));
}

TEST(WorkerServe, ALastReplyEndsTheLoop)
{
    auto options = optionsFor(servingScript());
    CapturedLines lines;
    lines.capture(options);
    Caller caller(options);
    const pid_t pid = caller.pid();
    EXPECT_EQ(caller.call("last", 10s), CallResult::replied("the last"));
    EXPECT_EQ(caller.call("after", 10s), CallResult::workerEnded(exitWith(ExitStatus::Finished)));
    EXPECT_TRUE(reapedAndGone(pid));
    EXPECT_EQ(lines.errors(), std::vector<std::string>{"serve returned"});
}

TEST(WorkerServe, ARequestThatCannotBeReceivedEndsTheWorkerAndSaysWhy)
{
    // Its inbound end is closed under it, so that the read fails.
    auto options = optionsFor(writeScript(std::string(findPipeEnds) + R"(
ffi.cdef('int close(int);')
ffi.C.close(readEnd)
package.path = ')" LUA_MODULES_DIR R"(/?.lua;' .. package.path
require('worker.serve')(function(request) return request end)
)"));
    CapturedLines lines;
    lines.capture(options);
    Caller caller(options);
    EXPECT_EQ(caller.call("lost", 10s), CallResult::workerEnded(exitWith(ExitStatus::RunFailed)));
    EXPECT_EQ(lines.errors(), std::vector<std::string>{"worker.serve: cannot receive a request: Bad file descriptor"});
}

} // namespace
} // namespace worker::testing
