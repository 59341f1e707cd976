#pragma once

#include <string_view>

namespace worker {

// sendMessage(message): writes one whole frame to writeFd.
void sendMessage(std::string_view message);

} // namespace worker
