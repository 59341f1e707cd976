/*
 * Keeps latencies in a ring once full and reads nearest-rank percentiles from a sorted copy.
 */
#include "pool/latency_window.h"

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

std::chrono::microseconds percentile(const std::vector<std::chrono::microseconds>& sorted, double fraction)
{
    if (sorted.empty()) {
        return std::chrono::microseconds(0);
    }
    // Five values at 0.5 give 2.5, rank 3, index 2; the clamp lets fraction 0 read the first.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

} // namespace worker::parent
