/*
 * Removes a process's capabilities for good through prctl and capset, and tests for a single one.
 * The order in dropCapabilities() matters: the bounding set and the securebits need CAP_SETPCAP,
 * which the final capset takes away.
 */
#include "confinement/capabilities.h"

#include <cerrno>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace worker::parent {

int dropCapabilities() noexcept
{
    // The bounding set first, while CAP_SETPCAP is still there; a number
    // past the kernel's last capability ends the loop with EINVAL.
    for (int capability = 0;; ++capability) {
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            // EINVAL for capability 0 cannot mean the end of the list, so it is returned as an
            // error.
            if (errno == EINVAL && capability > 0) {
                break;
            }
            return errno;
        }
    }
    const unsigned long locked = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP
        | SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE
        | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (::prctl(PR_SET_SECUREBITS, locked, 0, 0, 0) != 0
        || ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        return errno;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capset, &header, none) == 0 ? 0 : errno;
}

bool hasCapability(int capability) noexcept
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    // Each set is spread over two 32-bit words, so `capability` must be from 0 to 63. Number 38,
    // for one, is bit 6 of word 1.
    const auto word = static_cast<unsigned>(capability) / 32;
    return ::syscall(SYS_capget, &header, sets) == 0 && (sets[word].effective & (1U << (capability % 32))) != 0;
}

} // namespace worker::parent
