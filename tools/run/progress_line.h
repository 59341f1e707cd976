#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace worker::run {

// The status line of a run of --jobs, kept up to date on standard error (a
// terminal, as a rule): "worker-run: 1200 done, 3 failed, 850/s, 0:01:25",
// with the total and an ETA when it is known: "worker-run: 1200 of 200000
// done, 3 failed, 850/s, 0:01:25, ETA 0:03:52". It is rewritten in place
// (a carriage return, the text, and an erase to the end of the line), at
// most five times a second.
class ProgressLine {
public:
    // `total`: the requests the run has in all, when known.
    ProgressLine(int fd, std::optional<std::size_t> total);

    // Shows the figures, unless it did less than a fifth of a second ago.
    void show(std::size_t done, std::size_t failed);
    // Takes the line off the terminal, so that other output can take its
    // place; the next show() puts it back.
    void erase();
    // Shows the last figures and ends the line.
    void finish(std::size_t done, std::size_t failed);

private:
    void write(const std::string& text);
    std::string text(std::size_t done, std::size_t failed) const;

    int fd_;
    std::optional<std::size_t> total_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point shown_{};
    bool onScreen_ = false;
};

// The records (lines, or NUL-ended records) a regular file holds from its
// offset to its end, a last one without its separator included; nothing
// for anything but a regular file. Reads it with pread, leaving its offset.
std::optional<std::size_t> recordsAhead(int fd, char separator);

} // namespace worker::run
