// The tests' main: GoogleTest's own, with a temporary directory for the
// program, and --pipeline=K for the pools' tests (see pool_results.h).

#include "own_temporary_directory.h"
#include "pool_results.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (const std::string_view argument = argv[i]; argument.starts_with("--pipeline=")) {
            worker::testing::pipelineUnderTest() = std::strtoul(argv[i] + argument.find('=') + 1, nullptr, 10);
        }
    }
    ::testing::AddGlobalTestEnvironment(new worker::testing::OwnTemporaryDirectory);
    return RUN_ALL_TESTS();
}
