"""Helpers shared by the Python tests."""
import subprocess
import sys

import pytest


def raised(call, exc):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    return str(e.value)


def outputs_on_one_cpu_and_on_all(child, arg):
    """Standard output of `python -c child arg` pinned to CPU 0 and on every
    CPU, each without its last word, which the child sets to its CPU count;
    asserts that the pinned run saw one CPU."""
    def run(prefix):
        out = subprocess.run(prefix + [sys.executable, "-c", child, arg], capture_output=True, text=True, check=True)
        return out.stdout.rsplit(" ", 1)

    one, cpus_one = run(["taskset", "-c", "0"])
    many, _ = run([])
    assert cpus_one == "1"
    return one, many
