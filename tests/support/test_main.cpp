// The tests' main: GoogleTest's own, with a temporary directory for the
// program.

#include "own_temporary_directory.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new worker::testing::OwnTemporaryDirectory);
    return RUN_ALL_TESTS();
}
