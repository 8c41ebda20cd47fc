"""Helpers shared by the Python tests."""
import pytest


def raised(call, exc):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    return str(e.value)
