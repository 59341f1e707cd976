#pragma once

// A supervised pool of workers running one script, fed from one queue.

#include <worker/call_result.h>
#include <worker/parent.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace worker::parent {

// Workers on one other machine: `workers` of them, each started through
// `launcher` (see RemoteWorker).
struct PoolHost {
    std::size_t workers = 1;
    std::vector<std::string> launcher;
    LauncherKind kind = LauncherKind::Guess; // how it hands on the remote command
};

struct PoolOptions {
    // How every worker is started; its script answers each message with
    // exactly one message, in order. A local worker's standard input is
    // /dev/null unless its controls give it another: the parent's own
    // standard input is shared only when asked for, as
    // StreamTarget::duplicateOf(STDIN_FILENO).
    WorkerOptions worker;
    std::size_t workers = 1; // at least one runs
    // Empty: `workers` workers as `worker` says. Otherwise each host's
    // workers, started as `worker` says but with the host's launcher as the
    // prefix and as remote workers (`worker.remote`, or a default
    // RemoteWorker); `workers` is not used then, and a host of no workers
    // has none. Each host has its own start-up failures and pause below, so
    // an unreachable host does not hold the others back.
    std::vector<PoolHost> hosts;
    // How long a worker has to answer a request once it is sent; past it the
    // worker is killed, the request is TimedOut and a replacement starts.
    std::chrono::milliseconds deadline = forever;
    // A worker is replaced by a fresh one after this many replies (0: never),
    // or once its resident memory (VmRSS) after a reply is above this many
    // KiB (0: never). The memory limit is for local workers only: with
    // `hosts` it would measure each launcher, so a pool refuses it.
    std::size_t requestsPerWorker = 0;
    std::size_t memoryLimitKiB = 0;
    // A worker that cannot be started, or that ends or sends a message
    // before it has answered or read any request, is a start-up failure; a
    // worker that crashes on a request it read is not. After one, the next
    // start (on that host) waits this long, twice as long after each
    // further failure in a row, up to maxRestartDelay; a reply from any
    // worker (of that host) ends the run of failures. While every worker's
    // start waits so, requests fail at once, NotStarted with the last
    // failure's text. A remote worker whose far end is not up within
    // startDeadline, or whose launcher ends first, failed to start too; it
    // was given no request, so an unreachable host loses none.
    std::chrono::milliseconds restartDelay{10};
    std::chrono::milliseconds maxRestartDelay{5000};
    // How long a worker being replaced or shut down has, once its input is
    // closed, to end by itself before it is killed.
    std::chrono::milliseconds grace{1000};
    // A remote worker gets no request before its far end has said it is up;
    // one that has not within this time (a host that never answers, a
    // handshake that hangs) is killed, and that is a start-up failure of
    // its host.
    std::chrono::milliseconds startDeadline{10000};
    // Each remote worker's connection carries a beat each way after this
    // long without a word (0: none; see RemoteWorker::heartbeat); one that
    // is silent for 5 periods is dead: its launcher is killed, a request
    // on it has its result at once (ConnectionLost, or another try, see
    // safeToRetry), and the far end ends its worker within its grace
    // period.
    std::chrono::milliseconds heartbeat{1000};
    // Requests are safe to run twice. A request whose remote worker's
    // connection died before its reply then goes back to the queue for
    // another host (once for each host), rather than failing: the remote
    // worker may have read it and run it.
    bool safeToRetry = false;
    // How many requests may be written to one worker ahead of its reply
    // (0: chosen by the pool). Above 1 a worker finds its next request
    // waiting when it has answered one, so neither side sleeps between
    // requests; the reply to each is still the worker's next message after
    // the one before, so a script that sends a message no request asked
    // for puts it on the next request of the same batch, and the pool sees
    // only a surplus left once the batch is answered. The pool's choice is
    // 1 for a worker under any confinement layer (a script not trusted to
    // answer one message with one), 32 for other local workers and 64 for
    // remote ones (the figures of the benchmark program). A remote worker
    // confined by RemoteWorker::controls is one the pool cannot see as
    // such: give it 1 here.
    //
    // Each request's deadline runs from the reply before it, the time it
    // became the one being answered. When a worker ends, or is killed past
    // a deadline, with requests written behind the one it was answering,
    // those it never read a byte of go back to the queue's front; the
    // others fail Unanswered, since the worker may have read them, or, when
    // requests are safe to retry, go back to the front once.
    std::size_t pipeline = 0;
};

// One host's start-up failures: in all, in a row now (its next start waits
// while that is above 0), and why the last one failed: the launcher's words,
// then, for a worker that ended before its far end was up, the launcher's
// status and the last line it wrote on standard error (ssh's message, for an
// unreachable host), or that its far end was not up within the start
// deadline; for one that ended before its first reply, how it ended. Also
// the connections to the host found dead by their heartbeat.
struct HostFigures {
    std::size_t startFailures = 0;
    std::size_t startFailuresInARow = 0;
    std::string lastStartFailure;
    std::size_t connectionsLost = 0;
};

// What the pool has done so far.
struct PoolFigures {
    std::size_t replied = 0;
    // Failed requests, by kind.
    std::size_t workerEnded = 0;
    std::size_t timedOut = 0;
    std::size_t notStarted = 0;
    std::size_t cancelled = 0;
    std::size_t poolFailed = 0;
    std::size_t connectionLost = 0;
    std::size_t tooLarge = 0;
    std::size_t unanswered = 0;
    // Workers started to replace one that ended or was killed, and
    // replacements for recycling.
    std::size_t restarts = 0;
    std::size_t recycled = 0;
    // Messages a worker sent while no request was outstanding on it: each
    // ended its worker, and no request took it for its reply.
    std::size_t strayMessages = 0;
    // Start-up failures in all, and in a row now (the longest run of any
    // host): while that is above 0 the pool is waiting out `restartDelay`
    // between starts, and `lastStartFailure` says why the last one failed.
    std::size_t startFailures = 0;
    std::size_t startFailuresInARow = 0;
    std::string lastStartFailure;
    // Each host's, in the order of PoolOptions::hosts.
    std::vector<HostFigures> hosts;
    // Requests waiting for a worker, and requests being answered.
    std::size_t queued = 0;
    std::size_t running = 0;
    // Workers that can take a request, or have one: started, and for a
    // remote worker, with its far end up.
    std::size_t workersUp = 0;
    // From submitting to the result, over the last 65536 replies; zero
    // before the first.
    std::chrono::microseconds latencyMedian{0};
    std::chrono::microseconds latency90{0};
    std::chrono::microseconds latency99{0};
    std::chrono::microseconds latencyMax{0};
};

// What shutdown does with the requests no worker has taken yet.
enum class Queued { Finish, Cancel };

// The pool keeps `workers` workers running, each on a thread of its own
// that takes the oldest queued request, sends it and delivers its result:
// each request gets exactly one result, and the reply it gets is the one its
// worker sent next after it. A worker that ends or is killed fails the
// request it read and is replaced; a request it never read goes to the next
// worker. A worker that sends a message while no request is outstanding on
// it is killed and replaced, and no request takes that message. No path
// leaves a zombie or a stray process behind: every worker the pool started
// has been reaped by the time shutdown() returns. No exception leaves the
// pool's threads: one becomes its request's PoolFailed.
//
// All member functions may be called from any thread, but shutdown() (and
// the destructor) not from a callback, which runs on a thread it waits for.
class Pool {
public:
    // Starts the workers; throws std::system_error when the first one cannot
    // start, and std::invalid_argument when no host has a worker or the
    // hosts come with a memory limit.
    explicit Pool(const PoolOptions& options);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // shutdown(Queued::Cancel, options.grace).
    ~Pool();

    // Queues a request. The future's result is never an exception.
    std::future<CallResult> submit(std::string request);
    // Queues a request; `done` gets its result on one of the pool's threads
    // (on the caller's, at once, for a request after shutdown or while no
    // worker can start). It must not throw; what it throws is dropped.
    void submit(std::string request, std::function<void(CallResult)> done);
    // Queues the requests in their order, as one submit each would, at the
    // cost of one: `done` gets each one's index among them and its result.
    void submit(std::vector<std::string> requests, std::function<void(std::size_t, CallResult)> done);

    // Stops taking requests (later ones are Cancelled) and then, with
    // Queued::Finish, lets every queued and running request come to its
    // result (bounded by the deadline alone); with Queued::Cancel, cancels
    // the queued ones and gives the running ones `grace` to be answered.
    // Then it closes every worker's input, gives the workers what is left of
    // `grace` to end, kills the rest, and reaps them all; requests still
    // running then are Cancelled. Waits for all of it; a later call does
    // nothing.
    void shutdown(Queued queued, std::chrono::milliseconds grace);

    PoolFigures figures() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace worker::parent
