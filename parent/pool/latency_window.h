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
    // The kept latencies, in no order: a copy, so that sorting them can
    // happen outside the lock that guards the window.
    std::vector<std::chrono::microseconds> snapshot() const { return kept_; }

private:
    std::vector<std::chrono::microseconds> kept_;
    std::size_t next_ = 0; // the oldest, to be overwritten once full
};

// The latency in `sorted` (in ascending order) that `fraction` (0 to 1) of
// them do not exceed; zero when there is none.
std::chrono::microseconds percentile(const std::vector<std::chrono::microseconds>& sorted, double fraction);

} // namespace worker::parent
