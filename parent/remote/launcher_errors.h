#pragma once

#include <worker/parent.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace worker::parent {

// The last line a remote worker's launcher wrote on standard error (ssh's
// "connect to host ...: Connection refused"), which says why a worker that
// ended at once did: written on the library's capturing thread, read once
// the worker has ended.
class LastErrorLine {
public:
    void set(std::string_view line);
    std::string get() const;

private:
    mutable std::mutex lock_;
    std::string line_;
};

// How a remote worker's launcher ended, as a phrase: "the launcher exited
// with status 255", "the launcher was killed by signal 9 (Killed)"; its
// status is the remote worker-run's only once that has started.
std::string launcherEnding(const ExitResult& ending);

// What is known of how a remote worker whose far end was up ended: nothing
// to add when its launcher's status is one the worker gives (0 to 3, which
// worker-run passes on); otherwise the launcher's ending and its last line
// on standard error, since that status may be the launcher's own (ssh's 255
// for a lost connection or a killed remote worker-run).
std::string remoteEnding(const ExitResult& ending, const std::string& lastLine);

// `worker` with its launcher's standard error read by the library on its
// way to where it was going (the process's standard error, or the handler
// of a captured stream), each line kept in `into`. Nothing when the
// library cannot see that stream: a local worker, or standard error sent
// to a file or a descriptor.
std::optional<WorkerOptions> watchingLauncherErrors(const WorkerOptions& worker, std::shared_ptr<LastErrorLine> into);

} // namespace worker::parent
