#include "send_message.h"

#include "channel/channel.h"

namespace worker {

void sendMessage(std::string_view message)
{
    // A Lua string is shorter than 2^31 bytes, so any fits in a frame.
    Channel::current().send(message);
}

} // namespace worker
