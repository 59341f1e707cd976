"""examples/parent.py, run as the README runs it, says what it should."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent.parent / "examples" / "parent.py"


def test_the_python_example_runs_as_the_readme_says():
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "5\n"
        "HELLO\n"
        "the script finished (status 0)\n"
        "FROM A FUTURE\n"
        "0 2 4 6 8 \n"
        "1000 replies from asyncio, the last 1000\n"
        "1006 requests answered\n"
    )
    assert done.stderr == "the worker ended first: the script failed to load, or called os.exit(2) (status 2)\n"
