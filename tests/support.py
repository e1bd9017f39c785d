"""Helpers shared by the tests that compare the extension with the reference."""
import traceback
import types
import warnings

import numpy as np

import reference
import velmora.orlisk
import velmora.rates

EXTENSION = types.SimpleNamespace(name="velmora", rates=velmora.rates, orlisk=velmora.orlisk)
REFERENCE = types.SimpleNamespace(name="reference", rates=reference.rates, orlisk=reference.orlisk)
IMPLEMENTATIONS = {"velmora": EXTENSION, "reference": REFERENCE}


def entries(error):
    """(file, line, function) of each traceback entry the extension added."""
    return [
        (frame.filename, frame.lineno, frame.name)
        for frame in traceback.extract_tb(error.__traceback__)
        if frame.filename.startswith("velmora/")
    ]


def outcome(function, *args, **kwargs):
    """What a call gives: ("value", result) or ("raise", type, message), and
    the (category, message) of every warning it issued."""
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        try:
            result = ("value", function(*args, **kwargs))
        except Exception as error:
            result = ("raise", type(error), str(error))
    return result, [(w.category, str(w.message)) for w in issued]


def assert_same(actual, expected):
    """The same object kind with the same bits: numpy arrays and scalars by
    dtype, shape and bytes, Python numbers by type and repr."""
    assert type(actual) is type(expected), (actual, expected)
    if isinstance(expected, (np.ndarray, np.generic)):
        assert actual.dtype == expected.dtype and np.shape(actual) == np.shape(expected)
        assert actual.tobytes() == expected.tobytes(), (actual, expected)
    elif isinstance(expected, tuple):
        assert len(actual) == len(expected)
        for a, e in zip(actual, expected):
            assert_same(a, e)
    else:
        assert repr(actual) == repr(expected)


def assert_same_outcome(actual, expected):
    (result, issued), (expected_result, expected_issued) = actual, expected
    assert issued == expected_issued
    assert result[0] == expected_result[0], (result, expected_result)
    if result[0] == "value":
        assert_same(result[1], expected_result[1])
    else:
        assert result[1:] == expected_result[1:]


class NumpyRecorder:
    """Stands in for numpy in a module: notes every attribute looked up and
    every call made through it, with the argument types and keyword names."""

    def __init__(self, log, target=np, path="np"):
        self._log, self._target, self._path = log, target, path

    def __getattr__(self, name):
        value = getattr(self._target, name)
        path = self._path + "." + name
        self._log.append(("get", path))
        if isinstance(value, types.ModuleType):
            return NumpyRecorder(self._log, value, path)
        if callable(value) and not isinstance(value, type):
            def call(*args, **kwargs):
                self._log.append(("call", path, tuple(type(a).__name__ for a in args), tuple(kwargs)))
                return value(*args, **kwargs)
            return call
        return value


def record_numpy(implementation, call):
    """The numpy lookups and calls that `call` makes through the modules of
    `implementation`; the caller restores the modules' `np`."""
    log = []
    implementation.rates.np = NumpyRecorder(log)
    implementation.orlisk.np = NumpyRecorder(log)
    call(implementation)
    return log


def assert_no_leak(run, rounds):
    """Fails if `run(rounds)` keeps memory blocks each time it is repeated.

    The interpreter's and numpy's caches grow during the first rounds and
    then stay; a leak grows by at least one block per leaking call in every
    batch. So after a warm-up the smallest growth of three equal batches,
    measured between full collections, must be close to zero."""
    import gc
    import sys

    run(rounds)
    growth = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        run(rounds)
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    assert min(growth) < max(10, rounds // 20), growth
