"""Ctrl-C in a Python parent waiting on a worker or a pool: SIGINT to a
Python of the test's own raises KeyboardInterrupt there promptly, and no
worker of it is left behind, running or zombie."""

import signal
import subprocess
import sys
import time

import pytest

from conftest import REQUESTS, SILENT, alive, children

WAITS = {
    "receive": "w = worker.Worker(SILENT)\nw.receive()",
    "receive-in-a-block": "with worker.Worker(SILENT) as w:\n    w.receive()",
    "send-to-a-full-pipe": "w = worker.Worker(SILENT)\nw.send(b'x' * (16 << 20))",
    "call": "w = worker.Worker(REQUESTS)\nw.call(b'sleep 100000')",
    "wait": "w = worker.Worker(SILENT)\nw.wait()",
    "pool-call": "p = worker.Pool(REQUESTS, workers=2)\np.call(b'sleep 100000')",
    "future-result": "with worker.Pool(REQUESTS, workers=2) as p:\n    p.submit(b'sleep 100000').result()",
    "map": "with worker.Pool(REQUESTS, workers=2) as p:\n    list(p.map([b'sleep 100000'] * 10))",
    "shutdown-finishing": "p = worker.Pool(REQUESTS, workers=1)\np.submit(b'sleep 100000')\np.shutdown()",
    "asyncio": (
        "import asyncio\n"
        "async def main():\n"
        "    with worker.Pool(REQUESTS, workers=2) as p:\n"
        "        await p.acall(b'sleep 100000')\n"
        "asyncio.run(main())"
    ),
}

PROLOGUE = (
    "import sys, threading, time, worker\n"
    "SILENT, REQUESTS = sys.argv[1], sys.argv[2]\n"
    # Ready once the waiting call has started: a thread says so.
    "threading.Timer(0.3, lambda: print('ready', flush=True)).start()\n"
)


@pytest.mark.parametrize("code", WAITS.values(), ids=WAITS.keys())
def test_ctrl_c_raises_keyboard_interrupt_promptly_and_leaves_no_worker(code):
    child = subprocess.Popen(
        [sys.executable, "-c", PROLOGUE + code, SILENT, REQUESTS],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        workers = children(child.pid)
        assert workers, "the child started no worker"
        interrupted = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, errors = child.communicate(timeout=10)
        took = time.monotonic() - interrupted
    finally:
        child.kill()
        child.wait()
    assert "KeyboardInterrupt" in errors
    assert child.returncode in (1, -signal.SIGINT)
    assert took < 1.5
    assert [pid for pid in workers if alive(pid)] == []
