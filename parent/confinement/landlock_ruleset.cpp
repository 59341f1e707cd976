#include "landlock_ruleset.h"

#include "landlock_abi.h"
#include "worker_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace worker::parent {
namespace {

std::system_error pathError(int error, const std::string& path)
{
    return std::system_error(error, std::generic_category(), "cannot give the worker access to " + path);
}

// Lets the ruleset grant `rights` beneath `path`, cut to what the kernel
// handles and to what a rule on a file (rather than a directory) may hold.
// Returns false when the path does not exist.
bool allow(int ruleset, std::uint64_t handled, const std::string& path, std::uint64_t rights, int baseDir)
{
    const UniqueFd target(::openat(baseDir, path.c_str(), O_PATH | O_CLOEXEC));
    if (!target) {
        if (errno == ENOENT) {
            return false;
        }
        throw pathError(errno, path);
    }
    struct stat status {};
    if (::fstat(target.get(), &status) != 0) {
        throw pathError(errno, path);
    }
    if (!S_ISDIR(status.st_mode)) {
        rights &= landlock::fileRights;
    }
    const landlock::PathBeneathAttributes rule{rights & handled, target.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset, landlock::rulePathBeneath, &rule, 0) != 0) {
        throw pathError(errno, path);
    }
    return true;
}

} // namespace

int LandlockRuleset::abi() noexcept
{
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, landlock::createRulesetVersion);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

LandlockRuleset LandlockRuleset::build(int abi, const LandlockPaths& paths, int baseDir)
{
    landlock::RulesetAttributes attributes{landlock::fsRights(abi), 0, 0};
    if (abi >= 4) {
        // No rule grants a port, so every TCP bind and connect is denied.
        attributes.handledAccessNet = landlock::net::bindTcp | landlock::net::connectTcp;
    }
    if (abi >= 6) {
        // Nor may the worker signal, or reach through an abstract socket, a
        // process outside its own domain, its parent included.
        attributes.scoped = landlock::scope::abstractUnixSocket | landlock::scope::signal;
    }
    UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (!ruleset) {
        throw std::system_error(errno, std::generic_category(), "cannot make a Landlock ruleset");
    }

    const std::uint64_t handled = attributes.handledAccessFs;
    const std::uint64_t read = landlock::fs::readFile | landlock::fs::readDir;
    // Device nodes are left out: made in a writable directory, one would
    // open the disk beneath every rule.
    const std::uint64_t write = handled & ~(landlock::fs::execute | landlock::fs::makeChar | landlock::fs::makeBlock);
    for (const std::string& path : paths.system) {
        allow(ruleset.get(), handled, path, read, AT_FDCWD);
    }
    // A worker or a script that does not exist is left to fail as it would
    // unconfined.
    allow(ruleset.get(), handled, paths.workerBinary, landlock::fs::readFile | landlock::fs::execute, baseDir);
    const std::string interpreter = elfInterpreter(paths.workerBinary, baseDir);
    if (!interpreter.empty()) {
        allow(ruleset.get(), handled, interpreter, landlock::fs::readFile | landlock::fs::execute, AT_FDCWD);
    }
    allow(ruleset.get(), handled, paths.script, landlock::fs::readFile, baseDir);
    for (const std::string& path : paths.read) {
        if (!allow(ruleset.get(), handled, path, read, baseDir)) {
            throw pathError(ENOENT, path);
        }
    }
    for (const std::string& path : paths.write) {
        if (!allow(ruleset.get(), handled, path, write, baseDir)) {
            throw pathError(ENOENT, path);
        }
    }
    return LandlockRuleset(std::move(ruleset), handled);
}

int LandlockRuleset::allowReading(int directory) const noexcept
{
    const landlock::PathBeneathAttributes rule{(landlock::fs::readFile | landlock::fs::readDir) & handled_, directory};
    return ::syscall(SYS_landlock_add_rule, ruleset_.get(), landlock::rulePathBeneath, &rule, 0) == 0 ? 0 : errno;
}

int LandlockRuleset::restrictSelf() const noexcept
{
    return ::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) == 0 ? 0 : errno;
}

} // namespace worker::parent
