"""A worker's standard streams: captured line by line, sent to a file or to
nothing, and the handler's own faults kept away from the worker."""

import sys
import threading

import worker
from conftest import REQUESTS


def test_captured_lines_reach_on_output_by_stream():
    lines = []
    with worker.Worker(REQUESTS, stdout=worker.PIPE, stderr=worker.PIPE, on_output=lambda *line: lines.append(line)) as w:
        assert w.call(b"print one", timeout=5) == b"printed"
        assert w.call(b"warn two", timeout=5) == b"warned"
        assert w.call(b"print three", timeout=5) == b"printed"
        w.close_input()
        w.wait(timeout=5)
    assert [line for line in lines if line[0] == "stdout"] == [("stdout", b"one"), ("stdout", b"three")]
    assert ("stderr", b"two") in lines


def test_a_pool_captures_every_workers_output_on_its_threads():
    lines = []
    threads = set()

    def on_output(stream, line):
        threads.add(threading.get_ident())
        lines.append((stream, line))

    with worker.Pool(REQUESTS, workers=3, stdout=worker.PIPE, on_output=on_output) as pool:
        assert list(pool.map([b"print %d" % i for i in range(30)])) == [b"printed"] * 30
    assert sorted(lines) == sorted(("stdout", b"%d" % i) for i in range(30))
    assert threading.get_ident() not in threads


def test_output_goes_to_a_file_and_to_nothing(scratch):
    path = scratch / "output.txt"
    with worker.Worker(REQUESTS, stdout=path, stderr=worker.DEVNULL) as w:
        w.call(b"print into the file", timeout=5)
        w.call(b"warn into nothing", timeout=5)
        w.close_input()
        w.wait(timeout=5)
    assert path.read_bytes() == b"into the file\n"


def test_output_goes_to_a_file_object(scratch):
    path = scratch / "output.txt"
    with open(path, "wb") as file, worker.Worker(REQUESTS, stdout=file) as w:
        w.call(b"print through the descriptor", timeout=5)
        w.close_input()
        w.wait(timeout=5)
    assert path.read_bytes() == b"through the descriptor\n"


def test_a_handler_that_raises_is_reported_and_the_worker_serves_on():
    raised = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: raised.append(unraisable.exc_type)
    try:
        with worker.Worker(REQUESTS, stdout=worker.PIPE, on_output=lambda stream, line: 1 / 0) as w:
            assert w.call(b"print x", timeout=5) == b"printed"
            assert w.call(b"print y", timeout=5) == b"printed"
            w.close_input()
            w.wait(timeout=5)
    finally:
        sys.unraisablehook = hook
    assert raised == [ZeroDivisionError, ZeroDivisionError]


def test_a_handler_that_waits_for_the_gil_does_not_hold_up_a_kill():
    started = threading.Event()

    def slow(stream, line):
        started.set()

    with worker.Worker(REQUESTS, stdout=worker.PIPE, on_output=slow) as w:
        w.send(b"print " + b"x" * 100)
        assert started.wait(timeout=5)
        w.kill()
