#pragma once

#include <optional>
#include <string>

namespace worker::run {

// Why the worker's loader rejects the script, in the loader's own words: the
// file's system error, or the syntax error at its "path:line:". The worker
// prints nothing, so worker-run loads the script again in-process with the
// same loader, a relative path from the worker's working directory (none:
// worker-run's own). Nothing when the script loads here: the worker's status
// 2 then came from the script's os.exit, or from memory running out in the
// worker.
std::optional<std::string> whyScriptFailsToLoad(const std::string& path, const std::string& workingDirectory);

} // namespace worker::run
