#pragma once

#include "posix/unique_fd.h"

namespace worker::parent {

// An eventfd that one thread polls, with whatever else it waits for, and
// others signal: a slot's call to work, or to stop waiting.
class Wakeup {
public:
    // Throws std::system_error.
    Wakeup();

    void signal() noexcept;
    // Takes back the signals so far.
    void clear() noexcept;
    int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
};

} // namespace worker::parent
