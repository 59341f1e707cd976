"""worker.Pool as a parent uses it: futures, map, each request answered
exactly once, failures by kind, recycling, shutdown, and no process left."""

import concurrent.futures
import signal
import threading
import time

import pytest

import worker
from conftest import READ_ON, REQUESTS, SYNTAX_ERROR, alive
from test_worker import SIZES, pattern


@pytest.fixture
def pool():
    with worker.Pool(REQUESTS, workers=3, deadline=5.0) as pool:
        yield pool


def test_every_size_comes_back_byte_for_byte_through_the_pool(pool):
    futures = [pool.submit(pattern(size)) for size in SIZES]
    assert [future.result(timeout=60) for future in futures] == [pattern(size) for size in SIZES]


def test_a_crash_mid_request_fails_that_request_alone(pool):
    before = [pool.submit(b"%d" % i) for i in range(20)]
    crashed = pool.submit(b"crash")
    after = [pool.submit(b"%d" % i) for i in range(20)]
    with pytest.raises(worker.WorkerEnded) as raised:
        crashed.result(timeout=10)
    assert raised.value.ending.signal == signal.SIGKILL
    assert str(raised.value) == "the worker ended first: the worker was killed by signal 9 (Killed)"
    assert (raised.value.host, alive(raised.value.worker_pid)) == (0, False)
    assert [f.result(timeout=10) for f in before + after] == [b"%d" % i for i in range(20)] * 2
    figures = pool.figures()
    assert (figures.replied, figures.worker_ended, figures.restarts) == (40, 1, 1)


def test_a_request_past_its_deadline_times_out_and_the_next_is_served():
    with worker.Pool(REQUESTS, workers=1, deadline=0.2) as pool:
        late = pool.submit(b"sleep 5000")
        next_one = pool.submit(b"next")
        start = time.monotonic()
        with pytest.raises(worker.TimedOut, match="^timed out; the worker was killed$") as raised:
            late.result(timeout=10)
        assert raised.value.worker_pid > 0
        assert time.monotonic() - start < 2
        assert next_one.result(timeout=10) == b"next"
        assert pool.figures().timed_out == 1


def test_workers_are_recycled_after_their_requests():
    with worker.Pool(REQUESTS, workers=1, requests_per_worker=3) as pool:
        pids = [pool.call(b"pid") for _ in range(9)]
        assert [len(set(pids[i : i + 3])) for i in (0, 3, 6)] == [1, 1, 1]
        assert len(set(pids)) == 3
        assert pool.figures().recycled >= 2


def test_workers_are_recycled_above_their_memory():
    with worker.Pool(REQUESTS, workers=1, memory_limit_kib=1) as pool:
        pids = {pool.call(b"pid") for _ in range(3)}
        assert len(pids) == 3


def test_a_script_that_does_not_load_fails_requests_as_not_started():
    with worker.Pool(SYNTAX_ERROR, workers=2, restart_delay=0.5) as pool:
        with pytest.raises(worker.NotStarted) as raised:
            for _ in range(20):
                pool.call(b"hello")
        assert str(raised.value) == (
            "no worker could be started: the script failed to load, or called os.exit(2) (status 2)"
        )


def test_a_pool_that_cannot_start_its_first_worker_raises_os_error():
    with pytest.raises(FileNotFoundError, match="^cannot start /nonexistent/worker: No such file or directory$"):
        worker.Pool(REQUESTS, worker_binary="/nonexistent/worker")


def test_a_second_message_to_one_request_ends_its_worker_and_answers_no_request(pool):
    # The first message answers the request; the second comes while no
    # request is outstanding. A stray that comes after the next request was
    # written cannot be told from its reply, so the next requests wait until
    # the idle worker's stray has been seen.
    assert pool.call(b"stray") == b"unasked"
    end = time.monotonic() + 5
    while pool.figures().stray_messages == 0 and time.monotonic() < end:
        time.sleep(0.01)
    assert pool.figures().stray_messages == 1
    assert [pool.call(b"%d" % i) for i in range(10)] == [b"%d" % i for i in range(10)]
    assert pool.figures().stray_messages == 1


def test_map_gives_the_replies_in_order():
    with worker.Pool(REQUESTS, workers=4) as pool:
        requests = [b"sleep %d" % (i % 3) if i % 5 == 0 else b"%d" % i for i in range(500)]
        expected = [b"slept" if i % 5 == 0 else b"%d" % i for i in range(500)]
        assert list(pool.map(requests)) == expected
        assert sorted(pool.map(requests, ordered=False)) == sorted(expected)


def test_unordered_map_gives_the_replies_as_they_come():
    with worker.Pool(REQUESTS, workers=2) as pool:
        assert list(pool.map([b"sleep 300", b"quick"], ordered=False)) == [b"quick", b"slept"]


@pytest.mark.parametrize("ordered", [True, False], ids=["ordered", "unordered"])
def test_map_over_a_long_iterable_keeps_a_bounded_window_in_flight(ordered):
    taken = 0

    def requests():
        nonlocal taken
        for i in range(20000):
            taken += 1
            yield b"%d" % i

    with worker.Pool(REQUESTS, workers=2) as pool:
        ahead = 0
        for yielded, _ in enumerate(pool.map(requests(), ordered=ordered), 1):
            ahead = max(ahead, taken - yielded)
        assert yielded == 20000
        assert 32 <= ahead <= 64


def test_map_raises_a_failed_requests_exception_at_its_place():
    with worker.Pool(REQUESTS, workers=1) as pool:
        replies = pool.map([b"one", b"exit 3", b"three"])
        assert next(replies) == b"one"
        with pytest.raises(worker.WorkerEnded):
            next(replies)


def test_shutdown_lets_the_requests_in_flight_finish():
    pool = worker.Pool(REQUESTS, workers=2)
    futures = [pool.submit(b"sleep 100") for _ in range(6)]
    pool.shutdown()
    assert [f.result(timeout=0) for f in futures] == [b"slept"] * 6
    with pytest.raises(worker.Cancelled, match="^the pool shut down first$"):
        pool.submit(b"late").result(timeout=5)


def test_shutdown_cancelling_the_queue_cancels_what_no_worker_took():
    pool = worker.Pool(REQUESTS, workers=1)
    running = pool.submit(b"sleep 200")
    time.sleep(0.05)
    queued = [pool.submit(b"queued") for _ in range(5)]
    pool.shutdown(cancel_queued=True, grace=2.0)
    assert running.result(timeout=0) == b"slept"
    for future in queued:
        with pytest.raises(worker.Cancelled):
            future.result(timeout=0)
    assert pool.figures().cancelled == 5


def test_shutdown_with_no_grace_cancels_the_running_request_and_kills_its_worker():
    pool = worker.Pool(REQUESTS, workers=1)
    pid = int(pool.call(b"pid"))
    running = pool.submit(b"sleep 10000")
    time.sleep(0.1)
    start = time.monotonic()
    pool.shutdown(cancel_queued=True, grace=0)
    assert time.monotonic() - start < 2
    with pytest.raises(worker.Cancelled):
        running.result(timeout=0)
    assert not alive(pid)


def test_leaving_the_block_with_an_exception_cancels_the_queue():
    with pytest.raises(RuntimeError):
        with worker.Pool(REQUESTS, workers=1, grace=0.1) as pool:
            futures = [pool.submit(b"sleep 100") for _ in range(50)]
            raise RuntimeError("leaving")
    assert any(isinstance(f.exception(timeout=0), worker.Cancelled) for f in futures)


def test_a_future_cannot_be_cancelled_once_submitted(pool):
    future = pool.submit(b"sleep 50")
    assert not future.cancel()
    assert future.result(timeout=5) == b"slept"


def test_futures_from_many_threads_each_get_their_own_reply(pool):
    def caller(n):
        return [pool.call(b"%d-%d" % (n, i)) for i in range(200)]

    with concurrent.futures.ThreadPoolExecutor(8) as threads:
        results = list(threads.map(caller, range(8)))
    assert results == [[b"%d-%d" % (n, i) for i in range(200)] for n in range(8)]


def test_a_done_callback_that_raises_harms_no_other_request(pool):
    broken = pool.submit(b"x")
    broken.add_done_callback(lambda future: 1 / 0)
    assert pool.call(b"y") == b"y"
    assert broken.result(timeout=5) == b"x"


def test_figures_count_what_the_pool_did(pool):
    for _ in range(5):
        pool.call(b"x")
    figures = pool.figures()
    assert (figures.replied, figures.queued, figures.running) == (5, 0, 0)
    assert 0 < figures.latency_median <= figures.latency_max < 5


def test_a_pool_dropped_without_shutdown_leaves_no_worker():
    pool = worker.Pool(REQUESTS, workers=2)
    pids = {int(pool.call(b"pid")) for _ in range(2)}
    del pool
    assert not any(alive(pid) for pid in pids)


def test_another_threads_call_goes_on_while_one_waits(pool):
    # The GIL is released while a call waits, so another thread's requests
    # go on meanwhile.
    slow = threading.Thread(target=lambda: pool.call(b"sleep 300"))
    slow.start()
    start = time.monotonic()
    assert pool.call(b"fast") == b"fast"
    assert time.monotonic() - start < 0.2
    slow.join(timeout=5)


def test_a_reply_over_max_message_fails_only_its_request():
    with worker.Pool(REQUESTS, max_message=1000) as pool:
        with pytest.raises(worker.MessageTooLarge) as refused:
            pool.call(b"y" * 1001)
        assert str(refused.value).startswith("the reply was refused and the worker killed: the worker sent a message of 1001 bytes")
        assert pool.call(b"y" * 1000) == b"y" * 1000
        assert pool.figures().too_large == 1


@pytest.mark.parametrize("safe_to_retry", [False, True])
def test_a_request_read_behind_one_whose_worker_ended_is_unanswered_unless_safe_to_retry(safe_to_retry):
    with worker.Pool(READ_ON, workers=1, pipeline=4, safe_to_retry=safe_to_retry) as pool:
        # The three wait while the worker answers this, then go to it at once.
        busy = pool.submit(b"sleep")
        end = time.monotonic() + 5
        while pool.figures().running == 0 and time.monotonic() < end:
            time.sleep(0.005)
        crashed, read, unread = (pool.submit(r) for r in (b"read on, crash", b"read", b"not read"))
        assert busy.result(timeout=10) == b"sleep"
        with pytest.raises(worker.WorkerEnded) as raised:
            crashed.result(timeout=10)
        assert raised.value.ending.status == 3
        if safe_to_retry:
            assert read.result(timeout=10) == b"read"
        else:
            with pytest.raises(worker.Unanswered, match="^the worker ended before answering; it may have read the request$"):
                read.result(timeout=10)
        assert unread.result(timeout=10) == b"not read"
        assert pool.figures().unanswered == (0 if safe_to_retry else 1)
