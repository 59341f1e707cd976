// Loading the script file: source, bytecode, byte-order marks, "#" lines,
// and the files that fail to load.

#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace worker::testing {
namespace {

constexpr ExitStatus finished = ExitStatus::Finished;
constexpr ExitStatus loadFailed = ExitStatus::LoadFailed;

ExitResult runFile(const std::string& path)
{
    parent::WorkerProcess worker(optionsFor(path));
    worker.closeInput();
    return waitForExit(worker);
}

TEST(Loading, FilesThatCannotBeLoadedGiveStatusTwo)
{
    EXPECT_EQ(runFile(::testing::TempDir() + "no-such-script.lua"), exitWith(loadFailed));
    EXPECT_EQ(runFile(std::filesystem::temp_directory_path().string()), exitWith(loadFailed));
    EXPECT_EQ(runFile(writeScript("local = 1")), exitWith(loadFailed));
    EXPECT_EQ(runFile(writeScript("\x1b"
                                  "not really bytecode")),
        exitWith(loadFailed));
}

TEST(Loading, PreamblesBeforeSourceAndBytecodeAreSkipped)
{
    const std::string bom = "\xEF\xBB\xBF";
    const std::string hashLine = "#!/usr/bin/env worker\n";
    const std::string source = "assert(1 + 1 == 2)\n";
    const std::string bytecode = readFile(BYTECODE_FIXTURE);
    ASSERT_EQ(bytecode.substr(0, 1), "\x1b");

    const struct {
        const char* name;
        std::string contents;
    } cases[] = {
        {"source", source},
        {"byte-order mark", bom + source},
        {"# line", hashLine + source},
        {"byte-order mark and # line", bom + hashLine + source},
        {"# line alone, no newline", "#!/usr/bin/env worker"},
        {"bytecode", bytecode},
        {"byte-order mark and bytecode", bom + bytecode},
        {"# line and bytecode", hashLine + bytecode},
        {"byte-order mark, # line and bytecode", bom + hashLine + bytecode},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runFile(writeScript(c.contents)), exitWith(finished)) << c.name;
    }
}

TEST(Loading, ChunkIsNamedForItsPathAndKeepsItsLineNumbers)
{
    // Written twice: the script names its own path.
    const std::string path = writeScript("");
    const std::string check = "#!/usr/bin/env worker\n"
                              "local info = debug.getinfo(1, 'Sl')\n"
                              "assert(info.currentline == 2, info.currentline)\n"
                              "assert(info.source == '@"
        + path
        + "', info.source)\n"
          "local _, e = pcall(function() error('there') end)\n"
          "assert(e == '"
        + path + ":5: there', e)\n";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "\xEF\xBB\xBF" << check;
    EXPECT_EQ(runFile(path), exitWith(finished));
}

} // namespace
} // namespace worker::testing
