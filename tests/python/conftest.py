"""What the Python tests share: the scripts, a scratch directory of each
test's own, and the check, after every test, that it left no process of
this one behind, running or zombie."""

import os
import pathlib
import shutil
import tempfile
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SCRIPTS = HERE / "scripts"
REQUESTS = str(SCRIPTS / "requests.lua")
SILENT = str(SCRIPTS / "silent.lua")
READ_ON = str(SCRIPTS / "read_on.lua")
SYNTAX_ERROR = str(SCRIPTS / "syntax_error.lua")
LUA_MODULES = str(HERE.parent.parent / "lua")


def children(pid):
    """The processes whose parent is `pid`, and their states."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found[int(entry)] = fields[0]
    return found


def alive(pid):
    """Whether `pid` is a process, a zombie included."""
    return os.path.exists(f"/proc/{pid}")


@pytest.fixture(autouse=True)
def leaves_no_process():
    yield
    # A worker the library killed is reaped before its call returns; give
    # the ones that end by themselves a moment.
    end = time.monotonic() + 2
    while children(os.getpid()) and time.monotonic() < end:
        time.sleep(0.01)
    assert children(os.getpid()) == {}


@pytest.fixture
def scratch():
    """An empty directory, removed after the test."""
    directory = tempfile.mkdtemp(prefix="python-test-")
    yield pathlib.Path(directory)
    shutil.rmtree(directory)


def pytest_sessionfinish(session, exitstatus):
    # A skipped test fails the run: on this project's machines every
    # feature the tests need is there.
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None and reporter.stats.get("skipped") and exitstatus == 0:
        session.exitstatus = 1
