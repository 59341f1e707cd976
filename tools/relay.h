#pragma once

#include "stream_formats.h"

#include <worker/deadline.h>
#include <worker/parent.h>

namespace worker::run {

// Carries messages from standard input to the worker and from the worker to
// standard output, both at once, until the worker's output ends. Throws
// parent::Timeout when the deadline passes first.
void relay(parent::WorkerProcess& worker, StreamFormat& format, const parent::Deadline& deadline);

} // namespace worker::run
