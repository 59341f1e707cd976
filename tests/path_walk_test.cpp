// Resolving a path as the kernel does, keeping the links on the way, which
// the box copies so that the same path leads to the same file inside it.

#include "confinement/path_walk.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace worker::testing {
namespace {

namespace fs = std::filesystem;

// Builds a small tree of real files and links in a temporary directory, then checks what each path
// resolves to and which links were met on the way. Paths that cannot be walked at all must throw.
TEST(PathWalk, FollowsEachLinkAndRecordsWhereItIs)
{
    const fs::path root = ::testing::TempDir() + "worker-walk-" + std::to_string(::getpid());
    fs::create_directories(root / "real/lib");
    std::ofstream(root / "real/lib/library.so") << "code";
    fs::create_directory_symlink("real", root / "relative");
    fs::create_directory_symlink(root / "real/lib", root / "absolute");
    // The target counts from the directory holding the link: real/lib, up to real, then down to
    // lib/library.so.
    fs::create_symlink("../lib/library.so", root / "real/lib/up");
    fs::create_symlink("loop", root / "loop");
    const std::string r = root.string();
    const struct {
        std::string path;
        // Empty when the last name does not exist; the links passed before it are still expected.
        std::string real;
        // In the order met, targets as stored in the link. For /absolute/up the second location is
        // /real/lib/up, since the first link is already followed.
        std::vector<parent::SymbolicLink> links;
    } cases[] = {
        {r + "/real/lib/library.so", r + "/real/lib/library.so", {}},
        {r + "/relative/lib/./library.so", r + "/real/lib/library.so", {{r + "/relative", "real"}}},
        {r + "/absolute/up", r + "/real/lib/library.so",
            {{r + "/absolute", r + "/real/lib"}, {r + "/real/lib/up", "../lib/library.so"}}},
        {r + "/relative/../real/lib", r + "/real/lib", {{r + "/relative", "real"}}},
        {r + "/relative/missing", "", {{r + "/relative", "real"}}},
    };
    for (const auto& c : cases) {
        const parent::ResolvedPath resolved = parent::resolvePath(c.path);
        EXPECT_EQ(resolved.real, c.real) << c.path;
        // Stops here on a mismatch, as the loop below indexes both lists.
        ASSERT_EQ(resolved.links.size(), c.links.size()) << c.path;
        for (std::size_t i = 0; i < c.links.size(); ++i) {
            EXPECT_EQ(resolved.links[i].location, c.links[i].location) << c.path;
            EXPECT_EQ(resolved.links[i].target, c.links[i].target) << c.path;
        }
    }
    // A link to itself never reaches a file.
    EXPECT_THROW(parent::resolvePath(r + "/loop"), std::system_error);
    // A regular file cannot have an entry below it, which is an error, unlike a missing name.
    EXPECT_THROW(parent::resolvePath(r + "/real/lib/library.so/more"), std::system_error);
    fs::remove_all(root);
}

} // namespace
} // namespace worker::testing
