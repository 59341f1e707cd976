// libFuzzer target for the inbound side of the channel. An input describes a
// stream of frames and how the parent delivers it; the worker's frame reader
// receives it through a simulated pipe, and every message is checked against
// an independent parse of what was delivered.

#include "checked_receiver.h"
#include "delivery_plan.h"
#include "frame_stream.h"
#include "fuzz_input.h"
#include "interposed_read.h"
#include "simulated_pipe.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace worker::fuzz;
    FuzzInput input(data, size);
    const FrameStream stream(input);
    DeliveryPlan plan(input);
    SimulatedPipe pipe(stream, plan);
    const InterposedRead routed(pipe);
    CheckedReceiver receiver(stream, pipe);
    while (const std::optional<Action> action = plan.next()) {
        if (action->kind == Action::Kind::Receive) {
            receiver.receive();
        } else {
            pipe.apply(*action);
        }
    }
    pipe.finish();
    receiver.drain();
    return 0;
}
