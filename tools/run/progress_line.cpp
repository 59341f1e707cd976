/*
 * Redraws one status line in place on a descriptor, and counts a regular file's remaining records
 * so that the line can carry a total. The drawing methods share a flag for whether the line is on
 * screen and the time it was last drawn; the rate and the ETA are averages since the object was
 * constructed.
 */
#include "progress_line.h"

#include "chunk_size.h"
#include "posix/deadline.h"
#include "posix/io.h"

#include <cstdio>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace worker::run {
namespace {

constexpr std::chrono::milliseconds refresh{200};

// 0:01:25
std::string clock(std::chrono::seconds elapsed)
{
    // Hours are not wrapped into days: 90000 seconds give 25:00:00.
    const auto seconds = elapsed.count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
        static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

} // namespace

ProgressLine::ProgressLine(int fd, std::optional<std::size_t> total)
    : fd_(fd)
    , total_(total)
{
}

void ProgressLine::show(std::size_t done, std::size_t failed)
{
    const auto now = std::chrono::steady_clock::now();
    // After erase() the flag is down, so the next call redraws at once, however recent the last
    // one.
    if (onScreen_ && now - shown_ < refresh) {
        return;
    }
    shown_ = now;
    onScreen_ = true;
    write("\r" + text(done, failed) + "\033[K");
}

void ProgressLine::erase()
{
    if (onScreen_) {
        onScreen_ = false;
        write("\r\033[K");
    }
}

void ProgressLine::finish(std::size_t done, std::size_t failed)
{
    // Skips the refresh check, so the closing figures are never held back; a later erase() then
    // writes nothing.
    onScreen_ = false;
    write("\r" + text(done, failed) + "\033[K\n");
}

std::string ProgressLine::text(std::size_t done, std::size_t failed) const
{
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(done + failed) / seconds : 0;
    std::string line = "worker-run: " + std::to_string(done);
    if (total_) {
        line += " of " + std::to_string(*total_);
    }
    line += " done, " + std::to_string(failed) + " failed, " + std::to_string(static_cast<long long>(rate + 0.5))
        + "/s, " + clock(std::chrono::duration_cast<std::chrono::seconds>(elapsed));
    // With 200 of 1000 handled in 10 seconds, the rate is 20/s and the 800 left give 0:00:40. More
    // handled than the total would wrap the unsigned subtraction.
    if (total_ && rate > 0 && *total_ >= done + failed) {
        const auto left = static_cast<double>(*total_ - done - failed) / rate;
        line += ", ETA " + clock(std::chrono::seconds(static_cast<long long>(left + 0.5)));
    }
    return line;
}

void ProgressLine::write(const std::string& text)
{
    // Waiting as worker-run's other words on standard error do.
    parent::writeAll(fd_, text, parent::Deadline(parent::forever), "cannot write standard error");
}

std::optional<std::size_t> recordsAhead(int fd, char separator)
{
    struct stat file {};
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || offset < 0) {
        return std::nullopt;
    }
    std::string buffer(chunkSize, '\0');
    std::size_t records = 0;
    // Starting as if after a separator makes an empty remainder count as 0.
    char last = separator;
    for (off_t at = offset;;) {
        const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), at);
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        const std::string_view read(buffer.data(), static_cast<std::size_t>(count));
        for (const char byte : read) {
            records += byte == separator;
        }
        last = read.back();
        at += count;
    }
    // With newlines, "a\nb" gives 1 + 1, "a\nb\n" gives 2 + 0.
    return records + (last != separator);
}

} // namespace worker::run
