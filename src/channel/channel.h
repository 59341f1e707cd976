#pragma once

#include "frame_reader.h"

#include <cstdint>

namespace worker {

// The worker's link to its parent: the two pipe ends named on the command
// line, which the worker never opens, closes or changes, and the reader that
// holds a partial inbound frame between calls. One exists while the script
// runs, owned by the entry point; the script functions reach it through
// current(). It must outlive the Lua state, whose finalizers may still
// receive and send while the state closes.
class Channel {
public:
    Channel(std::int32_t readFd, std::int32_t writeFd)
        : readFd_(readFd)
        , writeFd_(writeFd)
    {
        current_ = this;
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { current_ = nullptr; }

    static Channel& current() noexcept { return *current_; }

    std::int32_t readFd() const noexcept { return readFd_; }
    std::int32_t writeFd() const noexcept { return writeFd_; }
    FrameReader& reader() noexcept { return reader_; }

private:
    static inline Channel* current_ = nullptr;
    std::int32_t readFd_;
    std::int32_t writeFd_;
    FrameReader reader_;
};

} // namespace worker
