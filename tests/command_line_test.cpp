// The command line: argument count, descriptor numbers, extra arguments.

#include "frames/frame_decoder.h"
#include "host/command_line.h"
#include "support.h"

#include <gtest/gtest.h>

namespace worker::testing {
namespace {

TEST(CommandLine, TooFewArgumentsGiveStatusOneAndLeaveThePipesAlone)
{
    const std::string script = writeScript("receiveMessage()");
    for (const std::vector<std::string>& given : std::vector<std::vector<std::string>>{{}, {"3"}, {"3", "4"}}) {
        parent::Pipe inbound = parent::makePipe();
        writeAll(inbound.writeEnd.get(), parent::encodeFrame("still here"), 1s);

        // Here '3' stands for the real number of the pipe's read end and anything else for the
        // script, so the last case gives a descriptor and a script but no second descriptor.
        std::vector<std::string> argv{WORKER_BINARY};
        for (const std::string& arg : given) {
            argv.push_back(arg == "3" ? std::to_string(inbound.readEnd.get()) : script);
        }
        parent::ChildOptions options;
        options.inherited = {inbound.readEnd.get()};
        auto child = parent::ChildProcess::spawn(argv, options);
        EXPECT_EQ(child.wait(10s), exitWith(ExitStatus::TooFewArguments));

        // The worker shared this pipe and must not have read from it. Non-blocking mode keeps the
        // read from hanging should the frame be gone, as the test still holds the write end.
        parent::setNonBlocking(inbound.readEnd.get(), true);
        EXPECT_EQ(readFrame(inbound.readEnd.get(), 1s), "still here");
    }
}

// Values wrap modulo 2^32: 4294967299 is 2^32 + 3 and gives 3, while -2147483649 is one below the
// smallest value and gives 2147483647. Text without leading digits gives 0.
TEST(CommandLine, DescriptorNumbersFollowStrtolAndTruncateTo32Bits)
{
    const struct {
        const char* text;
        std::int32_t expected;
    } cases[] = {
        {"7", 7},
        {"7x", 7},
        {"  +7", 7},
        {"\t-3", -3},
        {"abc", 0},
        {"", 0},
        {"x7", 0},
        {"4294967299", 3},
        {"-2147483649", 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDescriptor(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(CommandLine, ExtraArgumentsChangeNothing)
{
    // Neither the script's varargs nor a global arg may show the extra arguments, even an empty
    // one.
    auto options = optionsFor(writeScript("assert(select('#', ...) == 0 and arg == nil)"));
    options.extraArguments = {"extra", "--flag", ""};
    parent::WorkerProcess worker(options);
    worker.closeInput();
    EXPECT_EQ(waitForExit(worker), exitWith(ExitStatus::Finished));
}

} // namespace
} // namespace worker::testing
