/*
 * Keeps a tab-separated log of finished requests and, when resuming, learns from it which records
 * to skip. Lines are gathered in memory by add() and reach the file only through write(), so the
 * caller chooses when they count as done. The constructor reads with the same column layout that
 * add() writes, so the two must change together.
 */
#include "job_log.h"

#include "posix/deadline.h"
#include "posix/io.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace worker::run {
namespace {

constexpr std::string_view header = "Seq\tLine\tStart\tRuntime\tPid\tHost\tResult\tReason\n";

// Seconds with three decimals.
std::string seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// The fields of a log line, split at its tabs.
std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        // At the last field `tab` is npos, and substr cuts the oversized length to the end of the
        // line. Empty fields are kept: two tabs in a row give an empty part between them.
        parts.push_back(line.substr(start, tab - start));
        if (tab == std::string_view::npos) {
            return parts;
        }
        start = tab + 1;
    }
}

} // namespace

JobLog::JobLog(const std::string& path, bool resume)
{
    if (resume) {
        // A log that does not exist yet gives no lines, so resuming then skips nothing.
        std::ifstream log(path);
        std::string line;
        while (std::getline(log, line)) {
            // The header, and a line cut short, say nothing of a record.
            const auto parts = fields(line);
            std::size_t record = 0;
            // The size is tested first, which makes the indexes below valid. Column 6 is the
            // result and column 1 the record's number; failed records are not inserted and so are
            // tried again.
            if (parts.size() == 8 && parts[6] == "replied"
                && std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), record).ec == std::errc()) {
                replied_.insert(record);
            }
        }
    }
    file_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    struct stat opened {};
    if (!file_ || ::fstat(file_.get(), &opened) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open the job log " + path);
    }
    // Only an empty file gets the header, so appending to an earlier log does not repeat it. It
    // waits in held_ for the first write().
    if (opened.st_size == 0) {
        held_ = header;
    }
}

void JobLog::add(const Entry& entry)
{
    // One line of fields, whatever a launcher's words hold.
    std::string reason = entry.reason;
    std::replace_if(reason.begin(), reason.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
    const double start = std::chrono::duration<double>(entry.submitted.time_since_epoch()).count();
    held_ += std::to_string(entry.request) + '\t' + std::to_string(entry.record) + '\t' + seconds(start) + '\t'
        + seconds(std::chrono::duration<double>(entry.runtime).count()) + '\t' + std::to_string(entry.pid) + '\t'
        + entry.host + '\t' + (entry.ok ? "replied" : "failed") + '\t' + reason + '\n';
}

void JobLog::write()
{
    if (!held_.empty()) {
        parent::writeAll(file_.get(), held_, parent::Deadline(parent::forever), "cannot write the job log");
        // Reached only when writeAll returns, so the lines are still held if it throws.
        held_.clear();
    }
}

} // namespace worker::run
