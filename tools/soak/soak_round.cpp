/*
 * Runs one worker through a round: a sender thread streams generated frames in random pieces while
 * the calling thread receives each echo and compares it with the same message made again from the
 * seed. Both threads fill one RoundResult without a lock, which works because they write different
 * fields and the result is returned only after the join. A failure on either side ends up as text
 * in `loss`, which stays empty for a good round.
 */
#include "soak_round.h"

#include "frames/frame_decoder.h"
#include "soak_frames.h"

#include <chrono>
#include <exception>
#include <fstream>
#include <random>
#include <thread>

namespace worker::soak {
namespace {

// Bounds every wait on the worker, so a hang ends the soak as a loss.
constexpr std::chrono::milliseconds timeout{60000};

// The stream is topped up with whole frames while less than this is pending.
constexpr std::size_t refillBelow = 64 << 10;

// A number from 0 to limit - 1; `limit` must be at least 1, or the subtraction wraps.
std::size_t below(std::mt19937_64& random, std::size_t limit)
{
    return std::uniform_int_distribution<std::size_t>(0, limit - 1)(random);
}

// The frame count, then the frames as one stream written in random pieces,
// some a byte long, with random pauses between them.
void sendStream(parent::WorkerProcess& worker, const RoundPlan& plan, RoundResult& result)
{
    std::mt19937_64 random(plan.seed);
    const SoakFrames frames(plan.seed, plan.largest);
    worker.send(std::to_string(plan.frames), timeout);
    std::string pending;
    std::size_t from = 0;
    while (result.framesSent < plan.frames || from < pending.size()) {
        // framesSent counts frames put into the stream, not yet written, which is why the loop
        // also runs until `from` reaches the end of `pending`. An empty remainder is refilled here
        // first, so `left` below is at least 1.
        if (pending.size() - from < refillBelow && result.framesSent < plan.frames) {
            pending.erase(0, from);
            from = 0;
            const std::string body = frames.body(result.framesSent++);
            pending += parent::encodeFrame(body);
            result.bytesSent += body.size();
            continue;
        }
        const std::size_t left = pending.size() - from;
        const std::size_t kind = below(random, 10);
        // Three in ten pieces have 1 to 8 bytes, three up to 4 KiB, three up to 256 KiB, and one
        // takes all that is left. Pieces ignore frame borders, so headers get split too.
        const std::size_t piece = kind < 3 ? 1 + below(random, 8)
            : kind < 6                     ? 1 + below(random, 4096)
            : kind < 9                     ? 1 + below(random, 256 << 10)
                                           : left;
        const std::size_t size = std::min(piece, left);
        worker.sendBytes(std::string_view(pending).substr(from, size), timeout);
        from += size;
        ++result.piecesSent;
        // One in ten pieces is followed by a pause under 2 ms, and one in a hundred by 10 to 29
        // ms.
        const std::size_t pause = below(random, 100);
        if (pause < 10) {
            std::this_thread::sleep_for(std::chrono::microseconds(below(random, 2000)));
        } else if (pause == 99) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10 + below(random, 20)));
        }
    }
}

// When one text is the start of the other, the position given is the shorter one's length.
std::string firstDifference(const std::string& expected, const std::string& got)
{
    std::size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) {
        ++at;
    }
    return "expected " + std::to_string(expected.size()) + " bytes, got " + std::to_string(got.size())
        + ", first difference at byte " + std::to_string(at);
}

std::size_t peakResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            // Skips the six characters of the label; stoul passes over the blanks and stops at the
            // unit.
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

// Receives and checks every echo; the loss, if any.
std::string checkEchoes(parent::WorkerProcess& worker, const RoundPlan& plan, RoundResult& result)
{
    const SoakFrames frames(plan.seed, plan.largest);
    while (result.framesBack < plan.frames) {
        const std::optional<std::string> got = worker.receive(timeout);
        if (!got) {
            return "the worker's output ended after " + std::to_string(result.framesBack) + " messages";
        }
        const std::string expected = frames.body(result.framesBack);
        if (*got != expected) {
            return "message " + std::to_string(result.framesBack)
                + " came back changed: " + firstDifference(expected, *got);
        }
        ++result.framesBack;
        result.bytesBack += got->size();
    }
    // Read before the worker is told to end, since a process that has gone no longer has its
    // memory figures in /proc.
    result.peakKiB = peakResidentKiB(worker.pid());
    worker.send("", timeout);
    result.exit = worker.wait(timeout);
    if (!result.exit) {
        return "the worker did not end";
    }
    if (result.exit->status() != ExitStatus::Finished) {
        return "the worker ended badly: " + parent::describe(*result.exit);
    }
    return "";
}

} // namespace

RoundResult runRound(const RoundPlan& plan)
{
    parent::WorkerOptions options;
    options.workerBinary = WORKER_BINARY;
    options.script = SOAK_SCRIPT;
    options.nonBlockingInbound = plan.nonBlockingInbound;
    options.nonBlockingOutbound = plan.nonBlockingOutbound;
    parent::WorkerProcess worker(options);

    RoundResult result;
    std::exception_ptr sendFailure;
    std::thread sender([&] {
        try {
            sendStream(worker, plan, result);
        } catch (...) {
            // An exception that left the thread function would end the whole program, so it is
            // kept for the calling thread.
            sendFailure = std::current_exception();
        }
    });
    try {
        result.loss = checkEchoes(worker, plan, result);
    } catch (const std::exception& error) {
        result.loss = error.what();
    }
    if (!result.loss.empty()) {
        // Unblocks the sender, whose writes fail once the worker is gone.
        worker.kill();
    }
    // The sender uses `worker`, `result` and `sendFailure` by reference, so it must have ended
    // before they are read or destroyed.
    sender.join();
    // A loss found by the checker comes first: killing the worker makes the sender fail as well,
    // and that error would hide the cause.
    if (sendFailure && result.loss.empty()) {
        try {
            std::rethrow_exception(sendFailure);
        } catch (const std::exception& error) {
            result.loss = std::string("sending failed: ") + error.what();
        }
    }
    return result;
}

} // namespace worker::soak
