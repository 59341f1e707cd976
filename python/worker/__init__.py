"""Lua script workers for Python parents, over the worker-parent library.

    import worker

    with worker.Worker("examples/echo.lua") as echo:
        print(echo.call(b"hello", timeout=1.0))

    with worker.Pool("examples/echo.lua", workers=4, deadline=2.0) as pool:
        for reply in pool.map([b"one", b"two", b"three"]):
            print(reply)

Worker is one worker (the shape of subprocess.Popen); Pool a supervised pool
(the shape of concurrent.futures); the failures are the classes of
worker.errors, also here. docs/python.md has the whole of it.
"""

from subprocess import DEVNULL, PIPE

from ._worker import ConfinementInForce, ExitResult, HostFigures, PoolFigures, Remote, Worker
from .errors import (
    Cancelled,
    ConfinementError,
    Error,
    MessageTooLarge,
    NotStarted,
    PoolFailed,
    StrayMessage,
    TimedOut,
    Unanswered,
    WorkerEnded,
)
from .pool import Pool

__all__ = [
    "DEVNULL",
    "PIPE",
    "Cancelled",
    "ConfinementError",
    "ConfinementInForce",
    "Error",
    "ExitResult",
    "HostFigures",
    "MessageTooLarge",
    "NotStarted",
    "Pool",
    "PoolFailed",
    "PoolFigures",
    "Remote",
    "StrayMessage",
    "Unanswered",
    "TimedOut",
    "Worker",
    "WorkerEnded",
]
