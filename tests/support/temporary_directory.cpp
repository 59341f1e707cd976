/*
 * Makes a uniquely named directory and deletes its whole tree, either on an early remove() or in
 * the destructor, which calls the same function.
 */
#include "temporary_directory.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace worker::testing {

namespace fs = std::filesystem;

TemporaryDirectory::TemporaryDirectory(std::string_view name)
{
    std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    // mkdtemp replaces the X's in place, so afterwards pattern holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot make a temporary directory " + pattern);
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    remove();
}

std::error_code TemporaryDirectory::remove()
{
    std::error_code error;
    if (!path_.empty()) {
        fs::remove_all(path_, error);
        path_.clear();
    }
    return error;
}

} // namespace worker::testing
