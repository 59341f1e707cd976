#include <worker/exit_result.h>

#include <cstring>

namespace worker::parent {
namespace {

const char* meaning(ExitStatus status)
{
    switch (status) {
    case ExitStatus::Finished:
        return "the script finished";
    case ExitStatus::TooFewArguments:
        return "the worker was given too few arguments";
    case ExitStatus::LoadFailed:
        return "the script failed to load";
    case ExitStatus::RunFailed:
        return "the script failed while running";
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
        return "the worker was killed by signal " + std::to_string(*signal) + " (" + strsignal(*signal) + ")";
    }
    if (const auto status = result.status()) {
        return std::string(meaning(*status)) + " (status " + std::to_string(result.value) + ")";
    }
    return "the worker exited with status " + std::to_string(result.value);
}

} // namespace worker::parent
