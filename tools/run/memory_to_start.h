#pragma once

#include "run_options.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace worker::run {

// When the options' memory limit is too small for the worker to start
// (to load its libraries and make its Lua state), what worker-run says of
// it: the text and the smallest limit the worker starts under, found by
// starting it on an empty script (/dev/null) with the same controls and
// larger limits. Nothing when no memory limit is given, the worker is
// remote, or it starts under the limit: then the limit did not stop its
// start, whatever else did.
std::optional<std::string> memoryLimitTooSmall(const RunOptions& options);

// Runs `start`, which starts a worker as the options say; when it throws
// and the memory limit is what stopped the start, throws
// std::runtime_error with its words instead.
template <typename Start>
decltype(auto) startingUnderTheMemoryLimit(const RunOptions& options, Start&& start)
{
    try {
        return start();
    } catch (const std::system_error&) {
        if (const auto why = memoryLimitTooSmall(options)) {
            throw std::runtime_error(*why);
        }
        throw;
    }
}

} // namespace worker::run
