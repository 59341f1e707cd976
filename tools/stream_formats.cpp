/*
 * Splits buffered input into messages, by line or by frame, and encodes outgoing ones the same
 * way.
 */
#include "stream_formats.h"

namespace worker::run {

void LinesFormat::append(std::string_view input)
{
    // Dropping consumed lines here, not in next, shifts the remaining bytes once per append.
    input_.erase(0, start_);
    start_ = 0;
    input_.append(input);
}

std::optional<std::string> LinesFormat::next(bool inputEnded)
{
    const std::size_t end = input_.find('\n', start_);
    if (end != std::string::npos) {
        std::string line = input_.substr(start_, end - start_);
        start_ = end + 1;
        return line;
    }
    // An unterminated last line counts only once input ends: "a\nb" gives "a", then "b"; "a\n"
    // gives just "a".
    if (inputEnded && start_ < input_.size()) {
        std::string line = input_.substr(start_);
        start_ = input_.size();
        return line;
    }
    return std::nullopt;
}

void LinesFormat::write(std::string_view message, std::string& output) const
{
    output.append(message);
    output += '\n';
}

void FramesFormat::append(std::string_view input)
{
    input_.append(input);
}

std::optional<std::string> FramesFormat::next(bool)
{
    return input_.next();
}

void FramesFormat::write(std::string_view message, std::string& output) const
{
    output.append(parent::encodeFrame(message));
}

} // namespace worker::run
