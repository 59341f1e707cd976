// Loading the script file: source, bytecode, byte-order marks, "#" lines,
// and the files that fail to load.

#include "case_names.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace worker::testing {
namespace {

constexpr ExitStatus finished = ExitStatus::Finished;
constexpr ExitStatus loadFailed = ExitStatus::LoadFailed;

// The input is closed before the wait, so a script that asks for a message gets nil at once and
// cannot hold the test up.
ExitResult runFile(const std::string& path)
{
    parent::WorkerProcess worker(optionsFor(path));
    worker.closeInput();
    return waitForExit(worker);
}

// Printing a case gives its name, so GoogleTest's failure messages show that and not the raw bytes
// of the struct. The lambdas given for path must capture nothing, or they would not convert to a
// plain function pointer.
struct UnloadableCase {
    const char* name;
    std::string (*path)(); // made when the test runs, in its own directory
    friend std::ostream& operator<<(std::ostream& out, const UnloadableCase& c) { return out << c.name; }
};

class FilesThatCannotBeLoaded : public ::testing::TestWithParam<UnloadableCase> {};

INSTANTIATE_TEST_SUITE_P(Loading, FilesThatCannotBeLoaded,
    ::testing::Values(UnloadableCase{"missing", [] { return ::testing::TempDir() + "no-such-script.lua"; }},
        UnloadableCase{"a directory", [] { return std::filesystem::temp_directory_path().string(); }},
        UnloadableCase{"a syntax error", [] { return writeScript("local = 1"); }},
        UnloadableCase{"broken bytecode",
            [] {
                // ESC is the first byte of a precompiled Lua chunk, so this file is rejected as
                // bytecode and not as source with a syntax error.
                return writeScript("\x1b"
                                   "not really bytecode");
            }}),
    ByCaseName());

TEST_P(FilesThatCannotBeLoaded, GiveStatusTwo)
{
    EXPECT_EQ(runFile(GetParam().path()), exitWith(loadFailed));
}

// A preamble, then a chunk: source, precompiled, or none.
enum class Chunk { Source, Bytecode, None };

// The preamble may be a C string because none of them holds a zero byte; the chunk, which may, is
// added separately as a std::string.
struct PreambleCase {
    const char* name;
    const char* preamble;
    Chunk chunk;
    friend std::ostream& operator<<(std::ostream& out, const PreambleCase& c) { return out << c.name; }
};

class Preambles : public ::testing::TestWithParam<PreambleCase> {};

constexpr const char* bom = "\xEF\xBB\xBF";
constexpr const char* hashLine = "#!/usr/bin/env worker\n";
// A hex escape takes in every hex digit after it, so "\xBF" may be followed directly by "#" but
// could not be by a letter such as "a".
constexpr const char* bomAndHashLine = "\xEF\xBB\xBF#!/usr/bin/env worker\n";

// With a preamble before bytecode, ESC is no longer the first byte of the file, so the preamble
// has to be skipped before source and bytecode are told apart. The hash line without a newline
// runs to the end of the file and leaves an empty chunk, which must still finish normally.
INSTANTIATE_TEST_SUITE_P(Loading, Preambles,
    ::testing::Values(PreambleCase{"source", "", Chunk::Source}, PreambleCase{"byte-order mark", bom, Chunk::Source},
        PreambleCase{"hash line", hashLine, Chunk::Source},
        PreambleCase{"byte-order mark and hash line", bomAndHashLine, Chunk::Source},
        PreambleCase{"hash line alone, no newline", "#!/usr/bin/env worker", Chunk::None},
        PreambleCase{"bytecode", "", Chunk::Bytecode},
        PreambleCase{"byte-order mark and bytecode", bom, Chunk::Bytecode},
        PreambleCase{"hash line and bytecode", hashLine, Chunk::Bytecode},
        PreambleCase{"byte-order mark, hash line and bytecode", bomAndHashLine, Chunk::Bytecode}),
    ByCaseName());

TEST_P(Preambles, BeforeSourceAndBytecodeAreSkipped)
{
    // Stays empty for Chunk::None, so that the file is the preamble alone.
    std::string chunk;
    if (GetParam().chunk == Chunk::Source) {
        chunk = "assert(1 + 1 == 2)\n";
    } else if (GetParam().chunk == Chunk::Bytecode) {
        chunk = readFile(BYTECODE_FIXTURE);
        // Were the fixture source text, the bytecode cases would pass without loading any
        // bytecode.
        ASSERT_EQ(chunk.substr(0, 1), "\x1b");
    }
    EXPECT_EQ(runFile(writeScript(GetParam().preamble + chunk)), exitWith(finished));
}

TEST(Loading, ChunkIsNamedForItsPathAndKeepsItsLineNumbers)
{
    // The path as the worker is given it, relative to its working directory:
    // short, since Lua's messages name a path whole only up to 59 bytes.
    const std::filesystem::path file = writeScript("");
    const std::string path = file.filename().string();
    const std::string check = "#!/usr/bin/env worker\n"
                              "local info = debug.getinfo(1, 'Sl')\n"
                              "assert(info.currentline == 2, info.currentline)\n"
                              "assert(info.source == '@"
        + path
        + "', info.source)\n"
          "local _, e = pcall(function() error('there') end)\n"
          "assert(e == '"
        + path + ":5: there', e)\n";
    // The script has to contain its own file name, so an empty file was made first to learn the
    // name, and is overwritten here.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "\xEF\xBB\xBF" << check;
    auto options = optionsFor(path);
    options.controls.workingDirectory = file.parent_path().string();
    parent::WorkerProcess worker(options);
    worker.closeInput();
    EXPECT_EQ(waitForExit(worker), exitWith(finished));
}

} // namespace
} // namespace worker::testing
