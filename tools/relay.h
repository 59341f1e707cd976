#pragma once

#include "posix/deadline.h"
#include "stream_formats.h"

#include <worker/parent.h>

#include <chrono>

namespace worker::run {

// How a relay ended, beyond the worker's output ending.
struct RelayEnd {
    // Nobody read standard output any more; the worker's output was closed,
    // so that its next message meets a broken pipe.
    bool outputClosed = false;
    // Bytes at the end of standard input that made no whole message, and
    // were dropped.
    std::size_t unfinishedInput = 0;
    // The deadline in force: the one given, or the end of the grace period
    // if that comes first.
    parent::Deadline deadline{parent::forever};
};

// Carries messages from standard input to the worker and from the worker to
// standard output, both at once, until the worker's output ends. Once the
// parent is gone (standard input ends, or standard output breaks), the
// deadline comes `grace` later at the latest. Throws parent::Timeout when the
// deadline passes first.
RelayEnd relay(parent::WorkerProcess& worker, StreamFormat& format, const parent::Deadline& deadline,
    std::chrono::milliseconds grace);

} // namespace worker::run
