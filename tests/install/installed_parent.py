"""The installed Python module, as a program outside the tree imports it:
prints where the module and the worker it started are, and the reply of the
installed echo example."""

import os
import sys

import worker

with worker.Worker(sys.argv[1]) as echo:
    reply = echo.call(b"hello", timeout=10)
    started = os.readlink(f"/proc/{echo.pid}/exe")
print(os.path.dirname(worker.__file__), started, reply.decode())
