#include <worker/exit_result.h>

#include <csignal>
#include <cstring>

namespace worker::parent {
namespace {

// The library always gives the worker its three arguments, so status 1 can
// only be the script's own; 2 and 3 are the worker's, or the script's os.exit.
const char* meaning(ExitStatus status)
{
    switch (status) {
    case ExitStatus::Finished:
        return "the script finished";
    case ExitStatus::TooFewArguments:
        return "the script called os.exit(1)";
    case ExitStatus::LoadFailed:
        return "the script failed to load, or called os.exit(2)";
    case ExitStatus::RunFailed:
        return "the script failed while running, or called os.exit(3)";
    }
    return "the worker ended";
}

} // namespace

std::optional<ExitStatus> ExitResult::status() const
{
    if (kind != Kind::Exited || value < 0 || value > static_cast<int>(ExitStatus::RunFailed)) {
        return std::nullopt;
    }
    return static_cast<ExitStatus>(value);
}

std::optional<int> ExitResult::signal() const
{
    return kind == Kind::Signaled ? std::optional(value) : std::nullopt;
}

std::string describe(const ExitResult& result)
{
    if (const auto signal = result.signal()) {
        // The default action of SIGXCPU: the worker's CPU limit ran out.
        if (*signal == SIGXCPU) {
            return "the worker was killed by its CPU time limit (SIGXCPU)";
        }
        return "the worker was killed by signal " + std::to_string(*signal) + " (" + strsignal(*signal) + ")";
    }
    if (result.kind == ExitResult::Kind::Unknown) {
        return "the worker ended with a status nobody can know: the parent ignores SIGCHLD, so the system reaped it";
    }
    if (const auto status = result.status()) {
        return std::string(meaning(*status)) + " (status " + std::to_string(result.value) + ")";
    }
    return "the worker exited with status " + std::to_string(result.value);
}

} // namespace worker::parent
