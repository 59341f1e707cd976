/*
 * Exposes the library's pool to Python, with results as futures, direct replies or a stream. The
 * three ways in, submit, call and stream, meet in hand, which counts each request and gives the
 * library a callback. That callback passes the result on, to the settler, a promise or the
 * stream's store, and then lowers the count, on which a finishing shutdown waits. Waits are made
 * without the GIL, because the settler needs it to deliver results. In a forked child abandon
 * empties the pool pointer, and later calls that reach for the pool raise.
 */
#include "pool_class.h"

#include "errors.h"
#include "held_object.h"
#include "live_objects.h"
#include "process_keywords.h"
#include "result_stream.h"
#include "seconds.h"
#include "settler.h"
#include "slices.h"

#include <worker/pool.h>

#include <pybind11/stl.h>

#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>

namespace worker::python {
namespace {

namespace py = pybind11;
using parent::CallResult;
using parent::Deadline;
using std::chrono::milliseconds;

// Needs the GIL, as both ways out build Python objects. raise does not return, so the last line
// sees only replies.
py::object replyOrRaise(const CallResult& result)
{
    if (!result.ok()) {
        raise(failureOf(result));
    }
    return py::bytes(result.reply);
}

std::vector<parent::PoolHost> hostsFrom(const py::object& hosts)
{
    std::vector<parent::PoolHost> all;
    for (const py::handle host : hosts) {
        // Each host is a pair of a worker count and a launcher's words: (4, ["ssh", "box"]) gives
        // four workers started through ssh. An item of another shape makes the cast throw.
        const auto [workers, launcher] = host.cast<std::pair<std::size_t, std::vector<std::string>>>();
        all.push_back({workers, launcher});
    }
    return all;
}

// Takes the keywords it knows out of the caller's dict, then lets workerOptions take its own, so
// that whatever remains is unknown to both. A keyword given as None counts as absent.
parent::PoolOptions poolOptions(const std::string& script, std::size_t workers, py::dict& keywords)
{
    parent::PoolOptions options;
    options.workers = workers;
    if (const auto hosts = takeKeyword<py::object>(keywords, "hosts")) {
        options.hosts = hostsFrom(*hosts);
    }
    options.deadline = timeoutFrom(takeKeyword<double>(keywords, "deadline"), "deadline");
    options.requestsPerWorker = takeKeyword<std::size_t>(keywords, "requests_per_worker").value_or(0);
    options.memoryLimitKiB = takeKeyword<std::size_t>(keywords, "memory_limit_kib").value_or(0);
    // Assigned only when given, so that PoolOptions keeps its own default otherwise; the same
    // holds for the longest delay below.
    if (const auto delay = takeKeyword<double>(keywords, "restart_delay")) {
        options.restartDelay = durationFrom(*delay, "restart_delay");
    }
    if (const auto delay = takeKeyword<double>(keywords, "max_restart_delay")) {
        options.maxRestartDelay = durationFrom(*delay, "max_restart_delay");
    }
    options.grace = durationFrom(takeKeyword<double>(keywords, "grace").value_or(1.0), "grace");
    options.pipeline = takeKeyword<std::size_t>(keywords, "pipeline").value_or(0);
    options.safeToRetry = takeKeyword<bool>(keywords, "safe_to_retry").value_or(false);
    options.worker = workerOptions(script, keywords);
    // Can be checked only after workerOptions has filled in the prefix. Python sees the exception
    // as ValueError.
    if (!options.hosts.empty() && !options.worker.prefix.empty()) {
        throw std::invalid_argument("a pool's remote workers take their launchers from hosts");
    }
    return options;
}

// The library's Pool for Python. It counts the requests it has handed
// over and not yet seen answered, so that a shutdown that lets them finish
// waits for them in slices (Ctrl-C stops that wait) before the library's.
class Pool : public LiveObject {
public:
    Pool(const std::string& script, std::size_t workers, py::kwargs keywords)
    {
        // The same dict under another reference, not a copy: what poolOptions takes out is gone
        // for refuseLeftovers too.
        py::dict options = keywords;
        const parent::PoolOptions poolOptions = python::poolOptions(script, workers, options);
        refuseLeftovers(options, "Pool");
        // With hosts the figure is their sum and the workers argument does not enter it: hosts of
        // 4 and 2 give 6. Without hosts it is at least 1, also for workers=0.
        workers_ = poolOptions.hosts.empty()
            ? std::max<std::size_t>(poolOptions.workers, 1)
            : std::accumulate(poolOptions.hosts.begin(), poolOptions.hosts.end(), std::size_t{0},
                  [](std::size_t sum, const parent::PoolHost& host) { return sum + host.workers; });
        grace_ = poolOptions.grace;
        futureType_ = py::module_::import("concurrent.futures").attr("Future");
        // Everything above touches Python and needs the GIL; the library's start below does not,
        // and other Python threads can run meanwhile.
        const py::gil_scoped_release release;
        settler_ = std::make_unique<Settler>();
        pool_ = std::make_unique<parent::Pool>(poolOptions);
    }

    ~Pool() override
    {
        // The settler may be waiting for the GIL to hand results over.
        const py::gil_scoped_release release;
        // The pool goes first, because its callbacks reach the settler through a bare pointer. The
        // GIL is back at the end of this body, in time for futureType_ and the LiveObject base,
        // which both need it.
        pool_.reset();
        settler_.reset();
    }

    // A future already running, as an executor's is once a worker has its
    // request: the request cannot be taken back, so cancel() refuses.
    py::object submit(const py::bytes& request)
    {
        py::object future = futureType_();
        future.attr("set_running_or_notify_cancel")();
        // The callback runs and dies on threads without the GIL. Sharing a HeldObject lets it
        // carry the future without touching Python's reference count there.
        auto held = std::make_shared<HeldObject>(future);
        hand(std::string(request), [held, settler = settler_.get()](CallResult result) {
            settler->settle(held, std::move(result));
        });
        return future;
    }

    py::object call(const py::bytes& request)
    {
        // Shared with the callback, so that the promise is still there for a late result when
        // Ctrl-C has ended the wait and this frame is gone.
        auto promise = std::make_shared<std::promise<CallResult>>();
        std::future<CallResult> result = promise->get_future();
        hand(std::string(request), [promise](CallResult r) { promise->set_value(std::move(r)); });
        inSlices(Deadline(parent::forever),
            [&result](milliseconds wait) { return result.wait_for(wait) == std::future_status::ready; });
        return replyOrRaise(result.get());
    }

    // The stream keeps a bare pointer to this pool; the binding's keep_alive holds the Pool for as
    // long as the stream lives.
    ResultStream stream(bool ordered)
    {
        return ResultStream(
            [this](std::string request, std::function<void(CallResult)> done) {
                hand(std::move(request), std::move(done));
            },
            ordered);
    }

    // A Ctrl-C during the first wait leaves the pool open, as the library's shutdown has not been
    // called yet. Requests that other threads submit during that wait are counted and waited for
    // as well.
    void shutdown(bool cancelQueued, double grace)
    {
        const milliseconds graceTime = durationFrom(grace, "grace");
        if (!cancelQueued) {
            inSlices(Deadline(parent::forever), [this](milliseconds wait) {
                std::unique_lock lock(handedLock_);
                return answered_.wait_for(lock, wait, [this] { return handed_ == 0; });
            });
        }
        const py::gil_scoped_release release;
        pool().shutdown(cancelQueued ? parent::Queued::Cancel : parent::Queued::Finish, graceTime);
        // Comes after the pool's shutdown, during which results can still reach the settler;
        // waiting earlier could miss them.
        settler_->awaitSettled();
    }

    // Cancels what is queued, so that the interpreter's exit does not wait for the whole queue to
    // be worked off.
    void killForExit() override { shutdown(true, grace()); }
    void abandon() noexcept override
    {
        // Released, not reset: the destructors would deal with threads that a fork does not copy
        // into the child. The null pointer left behind is what pool() tests.
        static_cast<void>(pool_.release());
        static_cast<void>(settler_.release());
    }
    // pybind11 already knows this instance, so the cast finds its existing Python object and
    // returns a new reference to it.
    py::object self() override { return py::cast(this, py::return_value_policy::reference); }

    parent::PoolFigures figures() const
    {
        const py::gil_scoped_release release;
        return pool().figures();
    }

    std::size_t workers() const noexcept { return workers_; }
    double grace() const noexcept { return std::chrono::duration<double>(grace_).count(); }

private:
    parent::Pool& pool() const
    {
        if (!pool_) {
            refuseInForkedChild();
        }
        return *pool_;
    }

    // Submits with the GIL held: the library's submit only queues, and
    // `done` takes no GIL, also when it runs at once on this thread (after
    // shutdown, or while no worker can start).
    template <class Done>
    void hand(std::string request, Done done)
    {
        {
            // Counted before the submit, since the callback may run before submit returns;
            // counting afterwards would take the count from 0 below zero, and it would wrap. The
            // inner block frees the lock first, because that callback locks the same non-recursive
            // mutex.
            const std::lock_guard lock(handedLock_);
            ++handed_;
        }
        pool().submit(std::move(request), [this, done = std::move(done)](CallResult result) mutable {
            // Passed on before the count falls, so that at zero each result has reached its
            // receiver. For a future that means the settler, hence shutdown's further wait for it.
            done(std::move(result));
            const std::lock_guard lock(handedLock_);
            if (--handed_ == 0) {
                answered_.notify_all();
            }
        });
    }

    // Made before the pool and gone after it, whose threads hand it results.
    std::unique_ptr<Settler> settler_;
    std::unique_ptr<parent::Pool> pool_;
    py::object futureType_;
    std::size_t workers_ = 0;
    milliseconds grace_{};
    std::mutex handedLock_;
    std::condition_variable answered_;
    // Requests whose callback has not finished yet, guarded by handedLock_.
    std::size_t handed_ = 0;
};

} // namespace

// No method is bound with a call guard: each one starts with the GIL and releases it itself where
// it waits.
void bindPool(py::module_& module)
{
    py::class_<Pool>(module, "Pool")
        .def(py::init<const std::string&, std::size_t, py::kwargs>(), py::arg("script"), py::arg("workers") = 1)
        .def("submit", &Pool::submit, py::arg("request"),
            "Queues a request (bytes); returns a concurrent.futures.Future of its reply, whose\n"
            "exception, when it gets none, is WorkerEnded, TimedOut, NotStarted, Cancelled or\n"
            "PoolFailed.")
        .def("call", &Pool::call, py::arg("request"),
            "Queues a request and waits for its reply (bytes); raises as submit's future does.")
        .def("_stream", &Pool::stream, py::arg("ordered"), py::keep_alive<0, 1>(),
            "A ResultStream for map: requests handed over in chunks, results taken in batches.")
        .def("shutdown", &Pool::shutdown, py::kw_only(), py::arg("cancel_queued") = false, py::arg("grace") = 1.0,
            "Stops taking requests (later ones are Cancelled). With cancel_queued, the queued ones\n"
            "are Cancelled and the running ones have `grace` seconds to be answered; without, every\n"
            "request handed over comes to its result first (bounded by the deadline alone). Then\n"
            "every worker's input is closed, what is left of `grace` lets them end, and the rest\n"
            "are killed; all are reaped. A later call does nothing.")
        .def("figures", &Pool::figures, "What the pool has done so far, a PoolFigures.")
        .def_property_readonly("workers", &Pool::workers, "How many workers the pool keeps running.")
        .def_property_readonly("grace", &Pool::grace, "Seconds a worker has to end once its input is closed.");
}

} // namespace worker::python
