#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace worker::fuzz {

// Reports a broken promise of the frame reader; the abort makes libFuzzer
// keep the input that led to it.
[[noreturn]] inline void fail(const std::string& what)
{
    std::fprintf(stderr, "frame reader fuzz: %s\n", what.c_str());
    std::abort();
}

} // namespace worker::fuzz
