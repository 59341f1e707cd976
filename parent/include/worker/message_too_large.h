#pragma once

// A message from the worker longer than its parent takes.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace worker::parent {

// Thrown by WorkerProcess::receive and tryReceive for a frame whose header
// claims more bytes than WorkerOptions::maxMessage allows: "the worker sent
// a message of 268435456 bytes, over the limit of 67108864 bytes".
class MessageTooLarge : public std::runtime_error {
public:
    MessageTooLarge(std::uint64_t length, std::uint64_t limit)
        : std::runtime_error("the worker sent a message of " + std::to_string(length) + " bytes, over the limit of "
            + std::to_string(limit) + " bytes")
    {
    }
};

} // namespace worker::parent
