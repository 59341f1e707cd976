#include "own_temporary_directory.h"

#include <cstdlib>
#include <filesystem>

namespace worker::testing {
namespace {

namespace fs = std::filesystem;

const char* const variables[] = {"TMPDIR", "TEST_TMPDIR"};

} // namespace

void OwnTemporaryDirectory::SetUp()
{
    // Short: Lua's messages name a script's whole path only up to 59 bytes.
    directory_.emplace("worker");
    // Open to others, as /tmp is: a test may run a worker as another user.
    fs::permissions(directory_->path(),
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
            | fs::perms::others_exec);
    for (std::size_t i = 0; i < std::size(variables); ++i) {
        const char* value = std::getenv(variables[i]);
        saved_[i] = value == nullptr ? std::nullopt : std::optional<std::string>(value);
        ::setenv(variables[i], directory_->path().c_str(), 1);
    }
}

void OwnTemporaryDirectory::TearDown()
{
    for (std::size_t i = 0; i < std::size(variables); ++i) {
        if (saved_[i]) {
            ::setenv(variables[i], saved_[i]->c_str(), 1);
        } else {
            ::unsetenv(variables[i]);
        }
    }
    const std::string path = directory_->path().string();
    if (const std::error_code error = directory_->remove()) {
        ADD_FAILURE() << "cannot remove the temporary directory " << path << ": " << error.message();
    }
}

} // namespace worker::testing
