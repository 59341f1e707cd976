#include "preloaded_faults.h"

#include <cstdlib>

namespace worker::testing {

std::vector<std::string> preloadingFaults(const std::string& plan, const std::string& countsPath)
{
    std::vector<std::string> wrapper{"/usr/bin/env", std::string("LD_PRELOAD=") + FAULT_SHIM, "WORKER_FAULTS=" + plan};
#if defined(__SANITIZE_ADDRESS__)
    // The shim is loaded before the sanitizer's runtime, which that runtime
    // accepts only when told to.
    const char* options = std::getenv("ASAN_OPTIONS");
    wrapper.push_back("ASAN_OPTIONS=" + std::string(options ? options : "") + ":verify_asan_link_order=0");
#endif
    if (!countsPath.empty()) {
        wrapper.push_back("WORKER_CALL_COUNTS=" + countsPath);
    }
    return wrapper;
}

} // namespace worker::testing
