#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace worker::parent {

// The latencies of the most recent requests, for percentiles.
class LatencyWindow {
public:
    static constexpr std::size_t capacity = 65536;

    void add(std::chrono::microseconds latency);
    // The latency that `fraction` (0 to 1) of the kept ones do not exceed;
    // zero when none is kept.
    std::chrono::microseconds percentile(double fraction) const;

private:
    std::vector<std::chrono::microseconds> kept_;
    std::size_t next_ = 0; // the oldest, to be overwritten once full
};

} // namespace worker::parent
