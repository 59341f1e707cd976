#pragma once

#include "temporary_directory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace worker::testing {

// Gives the test program a temporary directory of its own, and removes it
// with everything in it when the tests have run, passed or failed. Meanwhile
// it is the temporary directory of the program and of every process it
// starts: ::testing::TempDir() (TEST_TMPDIR) and
// std::filesystem::temp_directory_path() (TMPDIR) name it, so the scripts
// that writeScript() writes, what a test makes beside them, and what its sshd
// or Slurm cluster keep, all go with it. Each test runs in a program of its
// own under ctest, so this is the test's own directory there; a program that
// runs several tests keeps one directory for all, as a test may keep a
// script for the tests after it. A directory that cannot be removed fails
// the run.
class OwnTemporaryDirectory : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::optional<TemporaryDirectory> directory_;
    // The variables' values before, nullopt for one that was not set.
    std::optional<std::string> saved_[2];
};

} // namespace worker::testing
