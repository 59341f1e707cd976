/*
 * Takes both descriptors and the script path by position; scriptPath points into argv, which must
 * therefore outlive the result.
 */
#include "command_line.h"

#include <cstdlib>

namespace worker {

std::optional<CommandLine> CommandLine::parse(int argc, char* argv[])
{
    if (argc < 4) {
        return std::nullopt;
    }
    return CommandLine{parseDescriptor(argv[1]), parseDescriptor(argv[2]), argv[3]};
}

std::int32_t parseDescriptor(const char* text)
{
    return static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

} // namespace worker
