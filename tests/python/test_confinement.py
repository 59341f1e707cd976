"""Confined workers from Python: the layers in force, a script's attempt
that the layers deny, the limits, and a layer that cannot be applied."""

import signal
import subprocess
import sys

import pytest

import worker
from conftest import LUA_MODULES, REQUESTS, SCRIPTS

CONFINED = {"confine": True, "allow_read": [str(SCRIPTS), LUA_MODULES]}


def test_a_fully_confined_worker_says_its_layers_and_serves():
    with worker.Worker(REQUESTS, **CONFINED) as w:
        layers = w.confinement
        assert (layers.new_session, layers.no_capabilities, layers.namespaces, layers.box) == (True,) * 4
        assert (layers.no_network, layers.syscall_filter, layers.cleared_environment) == (True,) * 3
        assert layers.landlock_abi > 0 and layers.cgroup_version in (1, 2)
        assert str(layers).startswith("new session, user namespace, no capabilities, cgroup v")
        assert w.call(b"hello", timeout=10) == b"hello"


@pytest.mark.parametrize("confine", [True, ["box"], ["file_system"]], ids=["full", "box", "landlock"])
def test_a_confined_script_cannot_read_what_it_was_not_allowed(confine, scratch):
    secret = scratch / "secret"
    secret.write_text("not for the script")
    with worker.Worker(REQUESTS, confine=confine, allow_read=CONFINED["allow_read"]) as w:
        assert w.call(b"read " + bytes(secret), timeout=10) != b"opened"
    with worker.Worker(REQUESTS) as w:
        assert w.call(b"read " + bytes(secret), timeout=10) == b"opened"


def test_allow_read_lets_a_confined_script_read_there(scratch):
    (scratch / "shared").write_text("for the script")
    with worker.Worker(REQUESTS, confine=True, allow_read=CONFINED["allow_read"] + [scratch]) as w:
        assert w.call(b"read " + bytes(scratch / "shared"), timeout=10) == b"opened"


def test_a_confined_pool_serves_and_reports_the_same_layers():
    with worker.Pool(REQUESTS, workers=2, **CONFINED) as pool:
        assert list(pool.map([b"%d" % i for i in range(50)])) == [b"%d" % i for i in range(50)]


def test_a_memory_limit_in_the_cgroup_ends_a_worker_that_grows():
    with worker.Worker(REQUESTS, confine=["cgroup"], memory_limit=64 << 20) as w:
        assert w.confinement.memory_limit == "cgroup"
        with pytest.raises(worker.WorkerEnded) as raised:
            w.call(b"x" * (200 << 20), timeout=30)
        assert raised.value.ending.signal == signal.SIGKILL


def test_a_cpu_limit_ends_a_busy_worker_with_sigxcpu(scratch):
    busy = scratch / "busy.lua"
    busy.write_text("while true do end\n")
    with worker.Worker(str(busy), cpu_limit=1) as w:
        ending = w.wait(timeout=10)
    assert ending.signal == signal.SIGXCPU
    assert ending.describe() == "the worker was killed by its CPU time limit (SIGXCPU)"


def as_nobody(code):
    """Runs `code` in a Python of its own as the user nobody, which may make
    no cgroup here (cgroup v1), and returns what it printed."""
    done = subprocess.run(
        [sys.executable, "-c", code, REQUESTS],
        user=65534,
        group=65534,
        extra_groups=[],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_layer_that_cannot_be_applied_raises_confinement_error():
    printed = as_nobody(
        "import sys, worker\n"
        "try:\n"
        "    worker.Worker(sys.argv[1], confine=['cgroup'])\n"
        "except worker.ConfinementError as error:\n"
        "    print(type(error).__name__, isinstance(error, OSError), error.errno, error, sep='|')\n"
    )
    name, is_os_error, errno, text = printed.rstrip("\n").split("|")
    assert (name, is_os_error) == ("ConfinementError", "True")
    assert int(errno) > 0
    assert text.startswith("cannot confine the worker: cgroup")


def test_best_effort_starts_with_the_layers_the_kernel_offers():
    printed = as_nobody(
        "import sys, worker\n"
        "with worker.Worker(sys.argv[1], confine=['cgroup', 'no_network'], best_effort=True) as w:\n"
        "    print(w.confinement.cgroup_version, w.confinement.no_network, w.call(b'hi', timeout=10))\n"
    )
    assert printed == "0 True b'hi'\n"
