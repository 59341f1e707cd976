#include "far_end.h"

#include "relay.h"

namespace worker::run {

int runAtFarEnd(const RunOptions& options, StopSignals& stopSignals)
{
    FramesFormat frames;
    return exitStatus(runOneWorker(options, frames, stopSignals));
}

} // namespace worker::run
