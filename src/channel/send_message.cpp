#include "send_message.h"

#include "channel.h"
#include "pipe_io.h"

#include <worker/frame.h>

#include <cstdint>

namespace worker {

void sendMessage(std::string_view message)
{
    // Lua strings are shorter than 2^31 bytes, so the length always fits.
    FrameHeader header = encodeHeader(static_cast<std::uint32_t>(message.size()));
    iovec parts[] = {
        {header.data(), frameHeaderSize},
        {const_cast<char*>(message.data()), message.size()},
    };
    writeWhole(Channel::current().writeFd(), parts, 2);
}

} // namespace worker
