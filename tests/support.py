"""Helpers shared by the tests that compare the extension with the reference."""
import gc
import sys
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

# From 3.12 on cProfile listens through sys.monitoring; the modules report
# there from 3.13 on, the first release that lets C code report events.
CPROFILE_HEARS_THE_MODULES = sys.version_info[:2] != (3, 12)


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


def _clear_interpreter_caches():
    """Empties the interpreter's type cache. Its 4096 entries each keep the
    attribute-name string last looked up there, and names made afresh at
    each lookup (PyObject_GetAttrString does so) take new entries for
    thousands of calls before the cache is full: on 3.12 and 3.13 that fills
    it slowly enough to look like a leak."""
    clear = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    clear()


def assert_no_leak(run, rounds):
    """Fails if `run(rounds)` keeps memory blocks each time it is repeated.

    A leak of one object per call keeps at least `rounds` blocks per batch
    when each path runs once per round. The interpreter's and numpy's own
    caches grow during the first rounds and then stay; the type cache, which
    fills over many thousands of calls, is emptied before each count. So
    after a warm-up the smallest growth of three equal batches, measured
    between full collections, must be close to zero."""
    run(rounds)
    growth = []
    for _ in range(3):
        _clear_interpreter_caches()
        gc.collect()
        before = sys.getallocatedblocks()
        run(rounds)
        _clear_interpreter_caches()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    assert min(growth) < max(10, rounds // 20), growth


class MonitoringTool:
    """A sys.monitoring tool (3.12+) for the time of a `with` block: it hears
    the start, return and unwind of every function, notes
    (event, code name, argument) in `events` for the code objects whose name
    is in `names` (all when None), and returns what `reply(event, code)`
    returns (None: nothing) or raises what it raises."""

    EVENTS = ("PY_START", "PY_RETURN", "PY_UNWIND")

    def __init__(self, names=None, reply=None, events=EVENTS):
        self.names, self.reply, self.event_names = names, reply, events
        self.events = []

    def __enter__(self):
        monitoring = sys.monitoring
        self.tool = next(t for t in range(6) if monitoring.get_tool(t) is None)
        monitoring.use_tool_id(self.tool, "velmora tests")
        mask = 0
        for name in self.event_names:
            event = getattr(monitoring.events, name)
            mask |= event
            monitoring.register_callback(self.tool, event, self._callback(name))
        monitoring.set_events(self.tool, mask)
        return self

    def __exit__(self, *exc):
        monitoring = sys.monitoring
        monitoring.set_events(self.tool, 0)
        for name in self.event_names:
            monitoring.register_callback(self.tool, getattr(monitoring.events, name), None)
        monitoring.free_tool_id(self.tool)

    def _callback(self, event):
        def heard(code, offset, *argument):
            if not isinstance(code, types.CodeType):
                return None
            if self.names is None or code.co_name in self.names:
                self.events.append((event, code.co_name) + tuple(argument))
            return self.reply(event, code) if self.reply else None
        return heard

    def codes(self, event="PY_START"):
        return [e[1] for e in self.events if e[0] == event]
