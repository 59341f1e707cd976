#pragma once

#include <worker/exit_status.h>

#include <optional>
#include <string>

namespace worker::parent {

// How a worker ended: with an exit status, or killed by a signal; or, in a
// parent that ignores SIGCHLD, ended with a status nobody can learn, since
// the system reaps such a parent's children itself.
struct ExitResult {
    enum class Kind { Exited, Signaled, Unknown };
    Kind kind;
    int value; // the exit status, or the signal's number; 0 when unknown

    static ExitResult exited(int status) { return {Kind::Exited, status}; }
    static ExitResult exited(ExitStatus status) { return exited(static_cast<int>(status)); }
    static ExitResult signaled(int signal) { return {Kind::Signaled, signal}; }
    static ExitResult unknown() { return {Kind::Unknown, 0}; }
    bool operator==(const ExitResult&) const = default;

    // The worker's own status; nothing after a signal or a status the
    // worker does not give (a script can call os.exit).
    std::optional<ExitStatus> status() const;
    // The signal that killed the worker, if one did.
    std::optional<int> signal() const;
};

// What the result means, as a phrase: "the script failed to load, or called
// os.exit(2) (status 2)", "the worker was killed by signal 9 (Killed)". It
// claims no cause that the status alone cannot tell: a worker this library
// started always has its three arguments, so status 1 is the script's own.
std::string describe(const ExitResult& result);

} // namespace worker::parent
