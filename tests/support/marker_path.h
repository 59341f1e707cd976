#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace worker::testing {

// A path in the temporary directory that nothing has made yet, for a script
// and its test to signal each other through; removed when the test ends.
class MarkerPath {
public:
    explicit MarkerPath(const std::string& name)
        : path_(::testing::TempDir() + "worker-test-" + std::to_string(::getpid()) + "-" + name)
    {
        std::filesystem::remove(path_);
    }
    MarkerPath(const MarkerPath&) = delete;
    MarkerPath& operator=(const MarkerPath&) = delete;
    ~MarkerPath() { std::filesystem::remove(path_); }

    const std::string& path() const { return path_; }
    void make() const { std::ofstream(path_).close(); }
    void remove() const { std::filesystem::remove(path_); }

private:
    std::string path_;
};

// Lua, after support.h's findPipeEnds, that defines sendTwo(first, second):
// two messages in one write, so that both are in the pipe when the parent
// reads the first. Each must be shorter than 64 KiB.
inline constexpr const char* sendTwoAtOnce = R"(
ffi.cdef('long write(int, const char*, unsigned long);')
local function frame(body)
  return string.char(#body % 256, math.floor(#body / 256) % 256, 0, 0) .. body
end
function sendTwo(first, second)
  local both = frame(first) .. frame(second)
  ffi.C.write(writeEnd, both, #both)
end
)";

} // namespace worker::testing
