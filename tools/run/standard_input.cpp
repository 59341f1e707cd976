/*
 * Moves standard input into a stream format, one read for each call, and tells the caller whether
 * to go on.
 */
#include "standard_input.h"

#include "posix/io.h"

#include <system_error>

namespace worker::run {

bool StandardInput::readInto(StreamFormat& format)
{
    const parent::IoResult result = parent::readSome(fd_, buffer_.data(), buffer_.size());
    switch (result.kind) {
    case parent::IoResult::Kind::Progress:
        format.append(std::string_view(buffer_).substr(0, result.count));
        return true;
    case parent::IoResult::Kind::WouldBlock:
        // Nothing was waiting after all; that is not the end, so the caller may try again.
        return true;
    case parent::IoResult::Kind::EndOfFile:
        return false;
    case parent::IoResult::Kind::Failed:
        break;
    }
    throw std::system_error(result.error, std::generic_category(), "cannot read standard input");
}

} // namespace worker::run
