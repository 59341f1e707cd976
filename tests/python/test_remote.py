"""Workers through a launcher, as on another host: here the launcher is env
on this machine, which runs the build's worker-run --far-end as ssh would
run the remote host's."""

import os
import shutil
import time

import pytest

import worker
from conftest import REQUESTS

WORKER_RUN = os.environ["WORKER_RUN_BINARY"]
ENV = shutil.which("env")


def test_a_remote_worker_answers_through_its_launcher():
    with worker.Worker(REQUESTS, remote=worker.Remote([ENV], worker_run=WORKER_RUN, grace=1.0)) as w:
        assert w.call(b"hello", timeout=10) == b"hello"
        w.close_input()
        assert w.wait(timeout=10).returncode == 0


def test_a_remote_worker_refuses_what_cannot_reach_it():
    with pytest.raises(ValueError, match="^a remote worker cannot be confined from here$"):
        worker.Worker(REQUESTS, confine=True, remote=worker.Remote([ENV], worker_run=WORKER_RUN))


def test_a_pool_over_two_launchers_serves_and_an_unreachable_host_only_fails_its_starts():
    unreachable = ["/bin/sh", "-c", "echo 'ssh: connect to host nowhere port 22: Connection refused' >&2; exit 255"]
    with worker.Pool(
        REQUESTS,
        hosts=[(2, [ENV]), (1, unreachable)],
        remote=worker.Remote(worker_run=WORKER_RUN, grace=1.0),
        stderr=worker.PIPE,
        on_output=lambda stream, line: None,
    ) as pool:
        assert pool.workers == 3
        assert list(pool.map([b"%d" % i for i in range(200)])) == [b"%d" % i for i in range(200)]
        # The unreachable host's launcher may end after the others served.
        end = time.monotonic() + 5
        while pool.figures().hosts[1].start_failures == 0 and time.monotonic() < end:
            time.sleep(0.01)
        figures = pool.figures()
        assert figures.hosts[0].start_failures == 0
        assert figures.hosts[1].start_failures >= 1
        assert figures.hosts[1].last_start_failure.endswith("ssh: connect to host nowhere port 22: Connection refused")


def test_a_pool_takes_its_launchers_from_hosts_alone():
    with pytest.raises(ValueError, match="^a pool's remote workers take their launchers from hosts$"):
        worker.Pool(REQUESTS, hosts=[(1, [ENV])], remote=worker.Remote([ENV], worker_run=WORKER_RUN))
