import sys

import numpy as np
import pytest

import velmora.orlisk
import velmora.rates


@pytest.fixture
def restore_globals():
    """Puts back every module global a test rebinds or deletes."""
    import reference

    modules = [velmora.rates, velmora.orlisk, reference.rates, reference.orlisk, reference.sundrel]
    sundrel = sys.modules.get("velmora.sundrel")
    if sundrel is not None:
        modules.append(sundrel)
    saved = [(m, dict(vars(m))) for m in modules]
    yield
    for module, namespace in saved:
        vars(module).clear()
        vars(module).update(namespace)


@pytest.fixture
def two_receivers():
    """h = (1, 1), Sigma = 0: the smallest configuration with one helper."""
    return np.array([1.0, 1.0]), np.zeros((2, 2))


class Implementation:
    """One implementation of the modules: the extension or the reference."""

    def __init__(self, name, rates, orlisk):
        self.name, self.rates, self.orlisk = name, rates, orlisk

    def __repr__(self):
        return self.name


def _implementations():
    import reference

    return [
        Implementation("extension", velmora.rates, velmora.orlisk),
        Implementation("reference", reference.rates, reference.orlisk),
    ]


@pytest.fixture(params=_implementations(), ids=repr)
def impl(request):
    """Runs a test against the extension and against the numpy reference."""
    return request.param


class Recorder:
    """Stands in for numpy and records, in order, each attribute looked up and
    each numpy function called through it (by dotted name)."""

    def __init__(self, target=np, prefix=""):
        self._target, self._prefix = target, prefix
        self.lookups, self.calls = [], []

    def __getattr__(self, name):
        value = getattr(self._target, name)
        dotted = self._prefix + name
        self.lookups.append(dotted)
        if name == "linalg":
            sub = Recorder(value, dotted + ".")
            sub.lookups, sub.calls = self.lookups, self.calls
            return sub
        if callable(value) and not isinstance(value, type):
            def record(*args, **kwargs):
                self.calls.append(dotted)
                return value(*args, **kwargs)
            return record
        return value
