#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

namespace worker::testing {

// Success when `pid` is neither a child left to reap (a zombie) nor a
// process still running.
::testing::AssertionResult reapedAndGone(pid_t pid);

// Success when this process has no child at all, running or a zombie.
::testing::AssertionResult noChildren();

} // namespace worker::testing
