#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace worker::testing {

// A GoogleTest name for a case described in words: each run of letters and
// digits starts with a capital, the rest is dropped, so "EINTR inside a
// body" becomes EINTRInsideABody and "os.exit(42)" OsExit42.
std::string caseName(std::string_view words);

// Names each case of a parameterised test's table by its `name`, for
// INSTANTIATE_TEST_SUITE_P. (A case struct shows itself in GoogleTest's
// messages through an operator<< of its own that prints the name.)
struct ByCaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return caseName(info.param.name);
    }
};

} // namespace worker::testing
