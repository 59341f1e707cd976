/*
 * Turns standard input into messages and workers' replies into output, either as separated lines
 * or as length-prefixed frames. Input goes in through append() and comes out of next() until that
 * returns nothing; write() and relay() only queue, so the output's owner still has to flush.
 */
#include "stream_formats.h"

namespace worker::run {

void LinesFormat::append(std::string_view input)
{
    // Drops the lines already taken. searched_ is never below start_, so the subtraction cannot
    // wrap.
    input_.erase(0, start_);
    searched_ -= start_;
    start_ = 0;
    input_.append(input);
}

std::optional<std::string> LinesFormat::next(bool inputEnded)
{
    // After "ab\ncd", the first call returns "ab" and sets both offsets to 3; the second finds
    // nothing and sets searched_ to 5. Appending "e\n" leaves "cde\n" with searched_ at 2, and the
    // next call returns "cde".
    const std::size_t end = input_.find(separator_, searched_);
    if (end != std::string::npos) {
        std::string line = input_.substr(start_, end - start_);
        start_ = end + 1;
        searched_ = start_;
        return line;
    }
    searched_ = input_.size();
    if (inputEnded && start_ < input_.size()) {
        std::string line = input_.substr(start_);
        start_ = input_.size();
        return line;
    }
    return std::nullopt;
}

std::size_t LinesFormat::held() const
{
    return input_.size() - start_;
}

void LinesFormat::write(std::string message, StandardOutput& output) const
{
    output.queue(std::move(message));
    output.queueCopy(std::string_view(&separator_, 1));
}

bool LinesFormat::relay(parent::WorkerProcess& worker, StandardOutput& output) const
{
    auto message = worker.tryReceive();
    if (message) {
        write(std::move(*message), output);
    }
    return message.has_value();
}

void FramesFormat::append(std::string_view input)
{
    input_.append(input);
}

std::optional<std::string> FramesFormat::next(bool)
{
    return input_.next();
}

std::size_t FramesFormat::held() const
{
    return input_.held();
}

void FramesFormat::write(std::string message, StandardOutput& output) const
{
    // The header carries the length, so it must be queued before the message.
    const FrameHeader header = encodeHeader(frameLength(message.size()));
    output.queueCopy(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
    output.queue(std::move(message));
}

bool FramesFormat::relay(parent::WorkerProcess& worker, StandardOutput& output) const
{
    const auto bytes = worker.tryReceiveBytes();
    if (bytes) {
        output.queueCopy(*bytes);
    }
    return bytes.has_value();
}

std::unique_ptr<StreamFormat> streamFormat(Mode mode, char separator)
{
    if (mode == Mode::Raw) {
        return std::make_unique<FramesFormat>();
    }
    return std::make_unique<LinesFormat>(separator);
}

std::string droppedInputLine(std::size_t bytes)
{
    return "worker-run: dropped " + std::to_string(bytes)
        + " bytes of an unfinished frame at the end of standard input\n";
}

} // namespace worker::run
