#pragma once

#include "stream_formats.h"

#include <worker/deadline.h>
#include <worker/parent.h>

namespace worker::run {

// How a relay ended, beyond the worker's output ending.
struct RelayEnd {
    // Nobody read standard output any more; the worker's output was closed,
    // so that its next message meets a broken pipe.
    bool outputClosed = false;
    // Bytes at the end of standard input that made no whole message, and
    // were dropped.
    std::size_t unfinishedInput = 0;
};

// Carries messages from standard input to the worker and from the worker to
// standard output, both at once, until the worker's output ends. Throws
// parent::Timeout when the deadline passes first.
RelayEnd relay(parent::WorkerProcess& worker, StreamFormat& format, const parent::Deadline& deadline);

} // namespace worker::run
