#pragma once

#include "stream_formats.h"

#include <worker/deadline.h>
#include <worker/parent.h>

#include <chrono>

namespace worker::run {

// Carries messages from standard input to the worker and from the worker to
// standard output, both at once, until the worker's output ends. Once the
// parent is gone (standard input ends, or standard output breaks), the
// deadline comes `grace` later at the latest. Returns the deadline then in
// force; throws parent::Timeout when it passes first.
parent::Deadline relay(
    parent::WorkerProcess& worker, StreamFormat& format, parent::Deadline deadline, std::chrono::milliseconds grace);

} // namespace worker::run
