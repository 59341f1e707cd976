#pragma once

#include <vector>

namespace worker::bench {

// One measure's results: for each peer, in the peers' order, one value per
// repetition, the repetitions of all peers taken in the same rounds.
using Samples = std::vector<std::vector<double>>;

double median(std::vector<double> values);

} // namespace worker::bench
