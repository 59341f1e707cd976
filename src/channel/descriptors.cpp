/*
 * Defines the two pipe descriptor numbers, -1 until set, and their parser.
 */
#include "descriptors.h"

#include <cstdlib>

namespace worker {

std::int32_t readFd = -1;
std::int32_t writeFd = -1;

std::int32_t parseDescriptor(const char* text)
{
    return static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

} // namespace worker
