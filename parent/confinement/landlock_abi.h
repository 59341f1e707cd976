#pragma once

// Landlock's user-space interface, as the kernel defines it. Debian's kernel
// headers stop at ABI 2, so the structures and rights of every ABI are
// declared here from the kernel's values; each is used only when the running
// kernel reports an ABI that has it.

#include <cstdint>

namespace worker::parent::landlock {

// landlock_create_ruleset flag: return the ABI version instead of a ruleset.
inline constexpr std::uint32_t createRulesetVersion = 1U << 0;

// The full attribute structure of ABI 6 and later; older kernels accept it as
// long as the fields they do not know are zero.
struct RulesetAttributes {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet; // ABI 4
    std::uint64_t scoped;           // ABI 6
};

inline constexpr int rulePathBeneath = 1;
inline constexpr int ruleNetPort = 2; // ABI 4

struct __attribute__((packed)) PathBeneathAttributes {
    std::uint64_t allowedAccess;
    std::int32_t parentFd;
};

namespace fs {
inline constexpr std::uint64_t execute = 1ULL << 0;
inline constexpr std::uint64_t writeFile = 1ULL << 1;
inline constexpr std::uint64_t readFile = 1ULL << 2;
inline constexpr std::uint64_t readDir = 1ULL << 3;
inline constexpr std::uint64_t makeChar = 1ULL << 6;
inline constexpr std::uint64_t makeBlock = 1ULL << 11;
inline constexpr std::uint64_t truncate = 1ULL << 14; // ABI 3
inline constexpr std::uint64_t ioctlDev = 1ULL << 15; // ABI 5
} // namespace fs

namespace net {
inline constexpr std::uint64_t bindTcp = 1ULL << 0;    // ABI 4
inline constexpr std::uint64_t connectTcp = 1ULL << 1; // ABI 4
} // namespace net

namespace scope {
inline constexpr std::uint64_t abstractUnixSocket = 1ULL << 0; // ABI 6
inline constexpr std::uint64_t signal = 1ULL << 1;             // ABI 6
} // namespace scope

// Every file-system right the kernel of `abi` handles: ABI 1 has the first
// thirteen, ABI 2 adds REFER, ABI 3 TRUNCATE, ABI 5 IOCTL_DEV.
constexpr std::uint64_t fsRights(int abi)
{
    if (abi >= 5) {
        return (1ULL << 16) - 1;
    }
    if (abi >= 3) {
        return (1ULL << 15) - 1;
    }
    return abi == 2 ? (1ULL << 14) - 1 : (1ULL << 13) - 1;
}

// The rights a rule beneath a regular file (rather than a directory) may grant.
inline constexpr std::uint64_t fileRights = fs::execute | fs::writeFile | fs::readFile | fs::truncate | fs::ioctlDev;

} // namespace worker::parent::landlock
