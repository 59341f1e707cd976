#pragma once

#include "channel/frame_reader.h"
#include "frame_parser.h"
#include "frame_stream.h"
#include "simulated_pipe.h"

namespace worker::fuzz {

// The script's side: calls the frame reader as receiveMessage does and holds
// each outcome against the parse of what the parent has delivered, so that a
// message lost, duplicated, torn or out of order is a failure.
class CheckedReceiver {
public:
    enum class Result { Message, Error, Nothing };

    CheckedReceiver(const FrameStream& stream, SimulatedPipe& pipe)
        : stream_(stream)
        , pipe_(pipe)
        , expected_(stream)
    {
    }

    // One receiveMessage().
    Result receive();

    // Once the pipe is closed: receives up to end of file, then checks that
    // every whole frame delivered was received and that end of file stays.
    void drain();

private:
    void checkMessage(std::string_view message);
    void checkError(const std::string& text, bool interrupted);

    const FrameStream& stream_;
    SimulatedPipe& pipe_;
    FrameParser expected_;
    FrameReader reader_;
};

} // namespace worker::fuzz
