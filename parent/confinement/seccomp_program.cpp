/*
 * Turns a libseccomp filter description into a plain array of BPF instructions that a child can
 * install with one system call. A caller makes a context, adds its rules and compiles it;
 * installing then needs only the array, not the context. Errors up to that point pass through
 * checkSeccomp as negated errnos and become exceptions, while install reports by its return value.
 */
#include "confinement/seccomp_program.h"

#include "posix/unique_fd.h"

#include <cerrno>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {

void SeccompContextRelease::operator()(void* context) const noexcept
{
    seccomp_release(context);
}

SeccompContext makeSeccompContext(std::uint32_t defaultAction, const char* what)
{
    SeccompContext context(seccomp_init(defaultAction));
    // seccomp_init reports failure only as a null pointer, so an errno is chosen for it.
    if (!context) {
        checkSeccomp(-ENOMEM, "seccomp_init", what);
    }
    return context;
}

void checkSeccomp(int result, const char* call, const char* what)
{
    if (result < 0) {
        throw std::system_error(-result, std::generic_category(), std::string("cannot build ") + what + ": " + call);
    }
}

SeccompProgram SeccompProgram::compile(void* context, const char* what)
{
    // libseccomp 2.5 exports the program only to a descriptor.
    const UniqueFd memory(::memfd_create("seccomp-filter", MFD_CLOEXEC));
    if (!memory) {
        checkSeccomp(-errno, "memfd_create", what);
    }
    checkSeccomp(seccomp_export_bpf(context, memory.get()), "seccomp_export_bpf", what);
    struct stat status {};
    if (::fstat(memory.get(), &status) != 0) {
        checkSeccomp(-errno, "fstat", what);
    }
    SeccompProgram compiled;
    // The file's size gives the instruction count: at 8 bytes each, 800 bytes make 100.
    compiled.program_.resize(static_cast<std::size_t>(status.st_size) / sizeof(sock_filter));
    const std::size_t size = compiled.program_.size() * sizeof(sock_filter);
    // Reads from offset 0 explicitly, as the export left the descriptor's own offset at the end.
    const ssize_t got = ::pread(memory.get(), compiled.program_.data(), size, 0);
    if (got != static_cast<ssize_t>(size)) {
        // A short read sets no errno, hence EIO.
        checkSeccomp(got < 0 ? -errno : -EIO, "pread", what);
    }
    return compiled;
}

int SeccompProgram::install(unsigned flags) const noexcept
{
    const sock_fprog program{static_cast<unsigned short>(program_.size()), const_cast<sock_filter*>(program_.data())};
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

} // namespace worker::parent
