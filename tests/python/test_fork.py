"""A child forked from a Python parent has copies of its workers and pools
that are not its own: it refuses to use them, and its exit (atexit,
finalization) neither kills nor reaps the parent's workers."""

import subprocess
import sys

from conftest import REQUESTS

SCENARIO = """
import os, sys, worker
one = worker.Worker(sys.argv[1])
pool = worker.Pool(sys.argv[1], workers=2)
assert one.call(b"before", timeout=5) == b"before" and pool.call(b"before") == b"before"
child = os.fork()
if child == 0:
    for call in (lambda: one.call(b"x", timeout=5), lambda: pool.call(b"x"), lambda: pool.submit(b"x"), one.kill):
        try:
            call()
            print("the child used its parent's worker")
        except RuntimeError as refused:
            print(refused)
    del one, pool
    sys.exit(0)
_, status = os.waitpid(child, 0)
assert os.waitstatus_to_exitcode(status) == 0
print(one.call(b"after", timeout=5).decode(), pool.call(b"after").decode(), list(pool.map([b"a", b"b"])))
"""


def test_a_forked_child_leaves_its_parents_workers_alone():
    done = subprocess.run([sys.executable, "-c", SCENARIO, REQUESTS], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    refusal = "this belongs to the process that started it, not to a child forked from it\n"
    assert done.stdout == refusal * 4 + "after after [b'a', b'b']\n"
