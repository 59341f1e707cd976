#pragma once

#include <worker/frame.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace worker::parent {

// What the library and a remote worker-run (--far-end) say to each other
// between the script's frames: a frame header of this length with no body,
// a length no frame of a script has (a worker's messages are at most
// largestMessage bytes, and a remote worker takes no message this long).
// The far end's first one says that it is up and its worker started; later
// ones, sent by either side after a heartbeat period without a word, say
// that it is still there.
inline constexpr std::uint32_t beatLength = 0xffffffff;

inline std::string_view beatBytes() noexcept
{
    static constexpr char bytes[frameHeaderSize] = {'\xff', '\xff', '\xff', '\xff'};
    return {bytes, frameHeaderSize};
}

// How many heartbeat periods without a word end the connection, at either
// end: enough for a lossy link's retransmissions.
inline constexpr int silentBeats = 5;

// For poll, at either end: the milliseconds until a beat is due (a period
// after the last bytes sent) or the other side has been silent for too long
// (counted from the last bytes heard), at most `other` (-1: no limit).
inline int linkPollTimeout(std::chrono::steady_clock::time_point sent, std::chrono::steady_clock::time_point heard,
    std::chrono::milliseconds period, int other)
{
    const auto due = std::min(sent + period, heard + silentBeats * period);
    const long long wait = std::max<long long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count());
    return other < 0 ? static_cast<int>(wait) : static_cast<int>(std::min<long long>(other, wait));
}

} // namespace worker::parent
