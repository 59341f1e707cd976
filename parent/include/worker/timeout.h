#pragma once

// Time-outs, as every waiting call of the library takes them.

#include <chrono>
#include <stdexcept>

namespace worker::parent {

// Thrown by a waiting call whose time-out passed first.
class Timeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A time-out that never passes.
inline constexpr std::chrono::milliseconds forever = std::chrono::milliseconds::max();

} // namespace worker::parent
