/*
 * Makes one frame reader call at a time and matches its outcome with an independent parse that
 * advances in step. receive sorts the outcomes: a message goes to checkMessage, a runtime_error to
 * checkError, and an empty result must follow a read that would block or met end of file. A
 * message or a too-large error uses up one parsed frame, an interruption none. drain relies on the
 * pipe being finished first.
 */
#include "checked_receiver.h"

#include "fail.h"
#include "interposed_read.h"

#include <worker/frame.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace worker::fuzz {

CheckedReceiver::Result CheckedReceiver::receive()
{
    // The counter only grows, so a difference after the call means that a signal struck during
    // this very call.
    const int interruptionsBefore = pipe_.interruptions();
    try {
        TakenFrame message = reader_.take(simulatedFd);
        if (pipe_.interruptions() != interruptionsBefore) {
            fail("an interrupted read raised no error");
        }
        if (!message) {
            using Outcome = SimulatedPipe::Outcome;
            if (pipe_.lastOutcome() != Outcome::WouldBlock && pipe_.lastOutcome() != Outcome::EndOfFile) {
                fail("receive returned nothing, yet its last read brought bytes");
            }
            return Result::Nothing;
        }
        checkMessage(message.body());
        message.delivered();
        return Result::Message;
    } catch (const std::runtime_error& error) {
        checkError(error.what(), pipe_.interruptions() != interruptionsBefore);
        return Result::Error;
    }
}

void CheckedReceiver::checkMessage(std::string_view message)
{
    const std::optional<ParsedFrame> frame = expected_.next(pipe_.written());
    const std::string what = "a message of " + std::to_string(message.size()) + " bytes";
    if (!frame) {
        fail(what + " came where the parent had delivered no further whole frame");
    }
    if (frame->tooLarge) {
        fail(what + " came where a frame too large for a string was due");
    }
    // bodyOffset lies just past the header: a first frame of 5 bytes has its body at 4 and is
    // reported at offset 0.
    if (frame->length != message.size() || !stream_.holds(frame->bodyOffset, message)) {
        fail(what + " is not the frame of " + std::to_string(frame->length) + " bytes at offset "
            + std::to_string(frame->bodyOffset - frameHeaderSize));
    }
}

void CheckedReceiver::checkError(const std::string& text, bool interrupted)
{
    if (interrupted) {
        if (text != std::strerror(EINTR)) {
            fail("an interrupted read raised \"" + text + "\"");
        }
        if (pipe_.lastOutcome() != SimulatedPipe::Outcome::Interrupted) {
            fail("the reader read on after an interrupted read");
        }
        // No frame is taken from the parse here, so the one that was interrupted is still due from
        // a later call.
        return;
    }
    if (text != "message too large") {
        fail("receive raised \"" + text + "\"");
    }
    // The parse yields a frame only once its whole body is written, so raising this error on the
    // header alone fails too.
    const std::optional<ParsedFrame> frame = expected_.next(pipe_.written());
    if (!frame || !frame->tooLarge) {
        fail("\"message too large\" raised where no frame too large for a string was due");
    }
}

void CheckedReceiver::drain()
{
    // Each call consumes a frame or reaches end of file.
    for (std::size_t calls = 0; receive() != Result::Nothing; ++calls) {
        // With 3 frames, a fifth outcome other than Nothing aborts.
        if (calls > stream_.frames().size()) {
            fail("receive keeps returning after the last frame");
        }
    }
    if (!pipe_.drained()) {
        fail("receive reported end of file with bytes still in the pipe");
    }
    if (receive() != Result::Nothing || pipe_.lastOutcome() != SimulatedPipe::Outcome::EndOfFile) {
        fail("a receive after end of file did not return nothing at once");
    }
    // A frame cut short never parses as whole, so losing it at end of file passes.
    if (const std::optional<ParsedFrame> frame = expected_.next(pipe_.written())) {
        fail("the frame at offset " + std::to_string(frame->bodyOffset - frameHeaderSize)
            + " was delivered whole but never received");
    }
}

} // namespace worker::fuzz
