/*
 * Turns one input byte into one step: the low three bits choose the kind, the high five give arg,
 * 0 to 31.
 */
#include "delivery_plan.h"

namespace worker::fuzz {

std::optional<Action> DeliveryPlan::next()
{
    if (input_.empty()) {
        return std::nullopt;
    }
    using Kind = Action::Kind;
    const std::uint8_t step = input_.byte();
    const std::uint64_t arg = step >> 3;
    switch (step & 7) {
    case 0:
    case 1:
        return Action{Kind::Receive};
    case 2:
        return Action{Kind::Write, arg + 1};
    case 3:
        // Byte 0x0B is case 3 with arg 1: 2 * 509 = 1018 bytes.
        return Action{Kind::Write, (arg + 1) * 509};
    case 4:
        return Action{Kind::Write, (arg + 1) << 15};
    case 5:
        return Action{Kind::WriteThroughFrame, arg};
    case 6:
        return Action{Kind::ToggleBlocking};
    default:
        return Action{arg < 20 ? Kind::Signal : arg < 28 ? Kind::Close : Kind::WriteAll};
    }
}

} // namespace worker::fuzz
