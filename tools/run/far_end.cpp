/*
 * Runs one worker at the far end of a connection, with a format that puts a length header before
 * each outgoing message and a link that keeps the heartbeat's time. The link holds only two time
 * stamps, renewed by heard() and sent(), against which each question is answered. A period of zero
 * turns the heartbeat off.
 */
#include "far_end.h"

#include "frames/frame_decoder.h"
#include "relay.h"
#include "remote/link_beat.h"
#include "standard_output.h"


namespace worker::run {
namespace {

// Frames both ways, as in raw mode, with the parent's beats dropped.
class FarEndFormat final : public StreamFormat {
public:
    void append(std::string_view input) override { input_.append(input); }
    std::optional<std::string> next(bool) override
    {
        // Several beats may have come in a row, so all those at the front are dropped before a
        // frame is taken.
        while (input_.dropBodiless(parent::beatLength)) {
        }
        return input_.next();
    }
    std::size_t held() const override { return input_.held(); }
    void write(std::string message, StandardOutput& output) const override
    {
        // The header is a local array and has to be copied into the queue; the message can be
        // moved in. The header must be queued first.
        const FrameHeader header = encodeHeader(frameLength(message.size()));
        output.queueCopy(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
        output.queue(std::move(message));
    }
    // Whole frames, so that what waits for standard output always ends
    // between two of them, where a beat may go.
    bool relay(parent::WorkerProcess& worker, StandardOutput& output) const override
    {
        auto message = worker.tryReceive();
        if (message) {
            write(std::move(*message), output);
        }
        return message.has_value();
    }

private:
    parent::FrameDecoder input_;
};

} // namespace

FarEndLink::FarEndLink(std::chrono::milliseconds period)
    : period_(period)
{
}

bool FarEndLink::beatDue() const
{
    // Anything sent puts the next beat off: with a period of 1000 ms, one is due 1000 ms after the
    // last sent().
    return period_.count() > 0 && Clock::now() - sent_ >= period_;
}

bool FarEndLink::parentSilent() const
{
    return period_.count() > 0 && Clock::now() - heard_ >= parent::silentBeats * period_;
}

int FarEndLink::pollTimeout(int other) const
{
    if (period_.count() == 0) {
        return other;
    }
    return parent::linkPollTimeout(sent_, heard_, period_, other);
}

int runAtFarEnd(const RunOptions& options, StopSignals& stopSignals)
{
    FarEndFormat frames;
    FarEndLink link(options.heartbeat);
    return exitStatus(runOneWorker(options, frames, stopSignals, &link));
}

} // namespace worker::run
