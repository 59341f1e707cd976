#pragma once

#include <worker/call_result.h>

#include <ostream>

namespace worker::parent {

// Lets failed expectations show what a result was, and the start of its reply.
inline void PrintTo(const CallResult& result, std::ostream* out)
{
    *out << describe(result);
    if (result.ok()) {
        *out << " \"" << result.reply.substr(0, 40) << (result.reply.size() > 40 ? "...\"" : "\"");
    }
}

} // namespace worker::parent
