"""worker.Worker as a parent uses it: whole messages both ways, time-outs,
endings and their texts, and no process left behind."""

import functools
import os
import signal
import time

import pytest

import worker
from conftest import REQUESTS, SILENT, SYNTAX_ERROR, alive

EXAMPLE_ECHO = os.path.join(os.path.dirname(REQUESTS), "..", "..", "..", "examples", "echo.lua")

SIZES = [0, 1, 3, 4, 5, 64, 4095, 4096, 65535, 65536, 65537, 1 << 20, (16 << 20) + 1]


@functools.lru_cache
def pattern(size):
    """Every byte value, in an order that shows a slip of one byte."""
    cycle = bytes((i * 7) % 256 for i in range(256)) + bytes(range(255))
    return (cycle * (size // len(cycle) + 1))[:size]


@pytest.mark.parametrize("size", SIZES, ids=[f"{size}B" for size in SIZES])
def test_a_message_comes_back_byte_for_byte(size):
    message = pattern(size)
    with worker.Worker(EXAMPLE_ECHO) as echo:
        echo.send(message, timeout=30)
        assert echo.receive(timeout=30) == message
        assert echo.call(message, timeout=30) == message


def test_messages_in_a_row_keep_their_order_and_bounds():
    messages = [pattern(size) for size in (0, 5, 0, 70000, 1, 0)]
    with worker.Worker(EXAMPLE_ECHO) as echo:
        for message in messages:
            echo.send(message)
        assert [echo.receive(timeout=10) for _ in messages] == messages


def test_receive_returns_none_when_the_time_out_passes_and_keeps_waiting_after():
    with worker.Worker(REQUESTS) as requests:
        requests.send(b"sleep 300")
        start = time.monotonic()
        assert requests.receive(timeout=0.05) is None
        assert 0.05 <= time.monotonic() - start < 0.25
        assert requests.receive(timeout=5) == b"slept"


def test_a_call_that_times_out_kills_the_worker():
    with worker.Worker(REQUESTS) as requests:
        with pytest.raises(worker.TimedOut, match="^timed out; the worker was killed$"):
            requests.call(b"sleep 5000", timeout=0.1)
        assert requests.wait(timeout=1).signal == signal.SIGKILL


def test_wait_raises_timed_out_while_the_worker_runs():
    with worker.Worker(SILENT) as silent:
        with pytest.raises(worker.TimedOut, match="^timed out waiting for the worker to end$"):
            silent.wait(timeout=0.05)
        assert silent.poll() is None
        ending = silent.kill()
        assert (ending.kind, ending.signal, ending.returncode) == ("signaled", signal.SIGKILL, -signal.SIGKILL)
        assert ending.describe() == "the worker was killed by signal 9 (Killed)"
        assert silent.poll() == ending


@pytest.mark.parametrize(
    "script, request_, status, text",
    [
        (REQUESTS, b"exit 0", 0, "the script finished (status 0)"),
        (REQUESTS, b"exit 3", 3, "the script failed while running, or called os.exit(3) (status 3)"),
        (REQUESTS, b"exit 7", 7, "the worker exited with status 7"),
        (SYNTAX_ERROR, b"hello", 2, "the script failed to load, or called os.exit(2) (status 2)"),
    ],
    ids=["finished", "failed", "own-status", "load-failure"],
)
def test_a_worker_that_ends_gives_its_status_in_the_librarys_words(script, request_, status, text):
    with worker.Worker(script) as ending:
        with pytest.raises(worker.WorkerEnded) as raised:
            ending.call(request_, timeout=5)
        assert raised.value.ending.status == status
        assert str(raised.value) == "the worker ended first: " + text
        assert str(ending.wait(timeout=5)) == text


def test_receive_after_the_worker_ended_raises_worker_ended_with_its_ending():
    with worker.Worker(REQUESTS) as requests:
        requests.send(b"crash")
        with pytest.raises(worker.WorkerEnded) as raised:
            requests.receive(timeout=5)
        assert raised.value.ending.signal == signal.SIGKILL


def test_sending_to_a_worker_that_has_gone_raises_broken_pipe():
    with worker.Worker(REQUESTS) as requests:
        requests.kill()
        with pytest.raises(BrokenPipeError, match="^write to the worker: Broken pipe$"):
            requests.send(b"x" * 100000, timeout=5)


def test_close_input_lets_the_script_end():
    echo = worker.Worker(EXAMPLE_ECHO)
    echo.close_input()
    assert echo.wait(timeout=5).returncode == 0


def test_the_context_manager_kills_and_reaps_the_worker():
    with worker.Worker(SILENT) as silent:
        pid = silent.pid
        assert alive(pid)
    assert not alive(pid)


def test_a_dropped_worker_is_killed_and_reaped():
    silent = worker.Worker(SILENT)
    pid = silent.pid
    del silent
    assert not alive(pid)


def test_a_worker_that_cannot_start_raises_os_error():
    with pytest.raises(FileNotFoundError, match="^cannot start /nonexistent/worker: No such file or directory$"):
        worker.Worker(REQUESTS, worker_binary="/nonexistent/worker")


@pytest.mark.parametrize(
    "keywords, error, text",
    [
        ({"timeout": 1}, TypeError, "Worker\\(\\) got an unexpected keyword argument 'timeout'"),
        ({"confine": ["no_such_layer"]}, ValueError, "no confinement layer is called 'no_such_layer'"),
        ({"confine": "box"}, TypeError, "confine takes True or a collection of layer names"),
        ({"stdout": -7}, ValueError, "stdout takes a descriptor"),
        ({"stdout": worker.PIPE}, ValueError, "a captured stream needs onScriptOutput"),
        ({"memory_limit": "lots"}, TypeError, "memory_limit: str is not what it takes"),
    ],
    ids=["unknown-keyword", "unknown-layer", "one-string", "bad-descriptor", "capture-without-handler", "wrong-type"],
)
def test_options_a_worker_cannot_take_are_refused(keywords, error, text):
    with pytest.raises(error, match=text):
        worker.Worker(REQUESTS, **keywords)


@pytest.mark.parametrize(
    "call",
    [
        lambda w: w.send("text"),
        lambda w: w.call(bytearray(b"x")),
        lambda w: w.receive(timeout=-1),
        lambda w: w.receive(timeout=float("nan")),
        lambda w: w.wait(timeout="soon"),
        lambda w: w.call(),
        lambda w: w.send(b"x", 1, 2),
        lambda w: w.send(b"x", timeut=1),
        lambda w: w.call(b"x", request=b"y"),
        lambda w: w.receive(timeout="soon"),
    ],
    ids=["str", "bytearray", "negative-timeout", "nan-timeout", "str-timeout", "no-request", "too-many",
         "unknown-keyword", "twice", "receive-str-timeout"],
)
def test_a_hostile_parent_gets_python_errors_and_the_worker_serves_on(call):
    with worker.Worker(EXAMPLE_ECHO) as echo:
        with pytest.raises((TypeError, ValueError)):
            call(echo)
        assert echo.call(b"still here", timeout=5) == b"still here"


def test_a_long_time_out_is_forever_rather_than_an_overflow():
    with worker.Worker(EXAMPLE_ECHO) as echo:
        assert echo.call(b"x", timeout=1e300) == b"x"


def test_another_thread_receives_while_this_one_sends():
    import threading

    messages = [pattern(70000 + i) for i in range(20)]
    received = []
    with worker.Worker(EXAMPLE_ECHO) as echo:
        reader = threading.Thread(target=lambda: received.extend(echo.receive(timeout=10) for _ in messages))
        reader.start()
        for message in messages:
            echo.send(message, timeout=10)
        reader.join(timeout=20)
    assert received == messages


def test_kill_from_another_thread_ends_a_waiting_receive():
    import threading

    with worker.Worker(SILENT) as silent:
        threading.Timer(0.1, silent.kill).start()
        start = time.monotonic()
        with pytest.raises(worker.WorkerEnded) as raised:
            silent.receive(timeout=10)
        assert time.monotonic() - start < 2
        assert raised.value.ending.signal == signal.SIGKILL


def test_a_message_over_max_message_kills_the_worker_unread():
    with worker.Worker(EXAMPLE_ECHO, max_message=1000) as echo:
        assert echo.call(b"x" * 1000) == b"x" * 1000
        echo.send(b"x" * 1001)
        with pytest.raises(worker.MessageTooLarge) as refused:
            echo.receive(timeout=10)
        assert str(refused.value) == "the worker sent a message of 1001 bytes, over the limit of 1000 bytes"
        assert echo.wait(timeout=10).describe() == "the worker was killed by signal 9 (Killed)"
