#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

namespace worker::testing {

// Success when `pid` is neither a child left to reap (a zombie) nor a
// process still running.
::testing::AssertionResult reapedAndGone(pid_t pid);

} // namespace worker::testing
