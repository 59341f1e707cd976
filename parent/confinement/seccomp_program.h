#pragma once

#include <cstdint>
#include <linux/filter.h>
#include <memory>
#include <vector>

namespace worker::parent {

// A seccomp filter as the BPF program libseccomp compiles it to, made in the
// parent and installed by the child.
class SeccompProgram {
public:
    // Compiles the filter `context` (a scmp_filter_ctx) describes. Throws
    // std::system_error when libseccomp fails; `what` names the filter.
    static SeccompProgram compile(void* context, const char* what);

    // In the child, after no_new_privs: installs the filter with
    // SECCOMP_SET_MODE_FILTER and `flags`. Async-signal-safe; what the call
    // returns (0, or a listener descriptor), or -1 with errno.
    int install(unsigned flags) const noexcept;

private:
    std::vector<sock_filter> program_;
};

// A libseccomp filter being described (a scmp_filter_ctx), released with it.
struct SeccompContextRelease {
    void operator()(void* context) const noexcept;
};
using SeccompContext = std::unique_ptr<void, SeccompContextRelease>;

// A filter whose calls not named take `defaultAction` (a SCMP_ACT_*).
// Throws std::system_error; `what` names the filter.
SeccompContext makeSeccompContext(std::uint32_t defaultAction, const char* what);

// libseccomp returns a negated errno; throws std::system_error for it, as
// "cannot build the seccomp filter: CALL" (or the `what` given).
void checkSeccomp(int result, const char* call, const char* what = "the seccomp filter");

} // namespace worker::parent
