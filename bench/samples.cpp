/*
 * Finds a median by partly ordering its own copy of the values.
 */
#include "samples.h"

#include <algorithm>
#include <stdexcept>

namespace worker::bench {

double median(std::vector<double> values)
{
    if (values.empty()) {
        throw std::logic_error("the median of no values");
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) {
        return *middle;
    }
    // Nothing before `middle` exceeds it: 4, 1, 3, 2 averages 3 and 2.
    return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

} // namespace worker::bench
