/*
 * Keeps latencies in a vector that turns into a ring at capacity, and picks percentiles from a
 * copy, because add relies on kept_ staying in order of age.
 */
#include "latency_window.h"

#include <algorithm>
#include <cmath>

namespace worker::parent {

void LatencyWindow::add(std::chrono::microseconds latency)
{
    if (kept_.size() < capacity) {
        kept_.push_back(latency);
        return;
    }
    kept_[next_] = latency;
    next_ = (next_ + 1) % capacity;
}

std::chrono::microseconds LatencyWindow::percentile(double fraction) const
{
    if (kept_.empty()) {
        return std::chrono::microseconds(0);
    }
    std::vector<std::chrono::microseconds> sorted = kept_;
    // Half of 5 latencies gives ceil(2.5) = 3, the third smallest; fraction 0 is raised to rank 1.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    const auto nth = sorted.begin() + static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(rank, 1, sorted.size()) - 1);
    std::nth_element(sorted.begin(), nth, sorted.end());
    return *nth;
}

} // namespace worker::parent
