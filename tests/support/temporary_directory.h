#pragma once

#include <filesystem>
#include <string_view>

namespace worker::testing {

// A directory of its own under the system's temporary directory ($TMPDIR,
// or /tmp), named `name` and a unique suffix, removed with everything in it
// on destruction.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(std::string_view name);
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    const std::filesystem::path& path() const noexcept { return path_; }

    // Removes the directory and everything in it now; the error when that
    // fails, and nothing is left to remove on destruction either way.
    std::error_code remove();

private:
    std::filesystem::path path_;
};

} // namespace worker::testing
