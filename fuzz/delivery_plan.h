#pragma once

#include "fuzz_input.h"

#include <cstdint>
#include <optional>

namespace worker::fuzz {

// One step of a run: the script calls receiveMessage, or the parent acts on
// its end of the pipe.
struct Action {
    enum class Kind {
        Receive,
        Write,             // `count` more bytes
        WriteThroughFrame, // up to the end of the frame being written, then `count` more
        WriteAll,
        ToggleBlocking, // O_NONBLOCK on the reader's end flips
        Signal,         // interrupts a read that is waiting
        Close,          // end of file after what was written
    };
    Kind kind;
    std::uint64_t count = 0;
};

// The steps that the rest of a fuzz input describes, one byte each.
class DeliveryPlan {
public:
    explicit DeliveryPlan(FuzzInput& input)
        : input_(input)
    {
    }

    // Nothing once the input is used up.
    std::optional<Action> next();

private:
    FuzzInput& input_;
};

} // namespace worker::fuzz
