"""What the tests share: the registry of the modules' functions, the
instances they are called on, the byte-exact comparison of what calls give,
and helpers that watch calls through the profiler, sys.monitoring, numpy
and the memory allocator."""
import collections
import gc
import struct
import sys
import traceback
import types
import warnings

import numpy as np

import reference
import velmora.orlisk
import velmora.rates
import velmora.sundrel


def _implementation(name, package):
    modules = (package.rates, package.orlisk, package.sundrel)
    return types.SimpleNamespace(name=name, rates=package.rates, orlisk=package.orlisk,
                                 sundrel=package.sundrel, modules=modules)


EXTENSION = _implementation("velmora", velmora)
REFERENCE = _implementation("reference", reference)
IMPLEMENTATIONS = {"velmora": EXTENSION, "reference": REFERENCE}


class Function(collections.namedtuple("Function", "module name parameters binding native locals")):
    """One function of a velmora module: its module's short name, its name,
    its parameter names, how it binds its arguments (BY_NAME or
    ONE_POSITIONAL), whether it has a native path beside its numpy code,
    and the local variables the profiler lists after the parameters; `ours`
    is the function, `reference` its plain-Python counterpart."""

    @property
    def ours(self):
        return getattr(getattr(velmora, self.module), self.name)

    @property
    def reference(self):
        """The plain-Python function it must equal."""
        return getattr(getattr(reference, self.module), self.name)

    @property
    def signature(self):
        return "(%s%s)" % (", ".join(self.parameters), ", /" if self.binding == ONE_POSITIONAL else "")


BY_NAME = "by position or keyword"
ONE_POSITIONAL = "one positional argument"
_RATES = ("v_channel", "nda_interf")
_DC = _RATES + ("v_dc_bits", "v_ga_bits", "d_lambda")
# Each module's functions in the order its module statements bind them.
FUNCTIONS = [
    Function("rates", "rate_ub", _RATES + ("d_bits",), BY_NAME, True,
             ("n_recv", "nda_receiver_noise", "nda_receiver_signal", "d_rate", "d_rate_0")),
    Function("rates", "rate_bc", _RATES + ("d_bits",), BY_NAME, True,
             ("d_rate_0", "idx_n", "d_rate_n", "d_rate_bc")),
    Function("rates", "rate_ga", _RATES + ("v_bits",), BY_NAME, True,
             ("v_bits_u", "v_using", "n_using", "v_channel_u", "nda_interf_u", "nda_receiver_noise",
              "nda_receiver_signal", "v_helper_distortion", "nda_total_noise", "d_rate")),
    Function("rates", "rate_dc", _DC, BY_NAME, False, ("b_is_valid",)),
    Function("orlisk", "orlisk", _DC, BY_NAME, False, ("v_badness", "b_is_sane")),
    Function("orlisk", "orlisk_cts", _DC, BY_NAME, True,
             ("v_dc_bits_u", "v_ga_bits_u", "bv_using", "n_using", "v_channel_u", "nda_interf_u",
              "nda_receiver_noise", "nda_receiver_signal", "v_helper_distortion", "nda_total_noise",
              "v_s_n_dets", "v_badness", "n_set", "n_set_c", "bv_set", "d_entropy_include",
              "d_entropy_exclude", "n_in_set", "n_set_kliii", "iii", "n_set_iii", "n_set_kleqiii", "d_mi",
              "d_cond_ent")),
    Function("orlisk", "det_minors", ("nda_m",), ONE_POSITIONAL, True, ("n_dim", "v_dets", "iii", "bv_iii")),
    Function("orlisk", "num2bv", ("num", "n_len"), BY_NAME, False, ("ii",)),
    Function("sundrel", "opt_ga", _RATES + ("d_max_bits",), BY_NAME, False,
             ("n_helpers", "fn_objective", "v_intl_guess", "nda_bounds", "fn_sum_constraint",
              "dict_constraints", "opt_result")),
    Function("sundrel", "rate_opt_ga", _RATES + ("opt_result_ga",), BY_NAME, False, ("v_bits",)),
    Function("sundrel", "opt_dc", _RATES + ("d_max_bits",), BY_NAME, False,
             ("n_helpers", "v_opt_ga", "d_opt_ga", "v_intl_dc", "v_intl_ga", "d_intl_lambda", "v_best",
              "nda_bounds", "fn_sum_bd", "constraint_sum", "fn_objective", "d_brlx", "fn_dc_bd",
              "constraint_dc", "v_constraints", "opt_result", "b_is_worse")),
    Function("sundrel", "rate_opt_dc", _RATES + ("opt_result_dc",), BY_NAME, False, ("n_helpers", "v_config")),
    Function("sundrel", "fn_dc_objective", _RATES + ("v_config",), BY_NAME, True,
             ("n_helpers", "d_rate", "d_dc_obj")),
]
FUNCTION = {f.name: f for f in FUNCTIONS}


def functions_of(module):
    """The registry rows of one module (its short name), in binding order."""
    return [f for f in FUNCTIONS if f.module == module]


# The smallest instance with a helper: h = (1, 1), Sigma = 0.
TWO_RECEIVERS = (np.array([1.0, 1.0]), np.zeros((2, 2)))


def configuration(seed, n_helpers, complex_data=True, conditioning=None):
    """A seeded instance for n_helpers helpers: the channel h (unit-variance
    complex Gaussian gains, or real standard Gaussian ones), a Hermitian
    positive semidefinite interference covariance Sigma = a a^H /
    (n_helpers + 1) of a matrix a drawn alike, and helper rates between 0.5
    and 2.5 bits. With a conditioning, a's last column becomes its first
    plus `conditioning` times itself, so that a small one makes Sigma nearly
    singular. `seed` may also be a numpy Generator to draw from."""
    rng = np.random.default_rng(seed)
    n = n_helpers + 1

    def draw(size):
        if not complex_data:
            return rng.normal(size=size)
        return (rng.normal(size=size) + 1j * rng.normal(size=size)) / np.sqrt(2)

    h = draw(n)
    a = draw((n, n))
    if conditioning is not None:
        a[:, -1] = a[:, 0] + conditioning * a[:, -1]
    sigma = a @ a.conj().T / n
    return h, sigma, rng.uniform(0.5, 2.5, size=n_helpers)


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


class _Entered(Exception):
    """Raised by the profile function of `profile_code` to stop the call."""


def profile_code(function, *args):
    """The code description the profiler sees at the entry of `function`;
    the call stops there, so any arguments that bind will do (None for each
    parameter of a registry function when none are given)."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == function.__name__:
            seen.append(frame.f_code)
            raise _Entered

    if not args:
        args = (None,) * len(FUNCTION[function.__name__].parameters)
    sys.setprofile(profile)
    try:
        function(*args)
    except _Entered:
        pass
    finally:
        sys.setprofile(None)
    return seen[0]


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
    dtype, shape and bytes, Python floats and complex numbers by their bytes
    (repr makes every NaN alike), tuples and lists item by item, anything
    else by repr."""
    assert type(actual) is type(expected), (actual, expected)
    if isinstance(expected, (np.ndarray, np.generic)):
        assert actual.dtype == expected.dtype and np.shape(actual) == np.shape(expected)
        assert actual.tobytes() == expected.tobytes(), (actual, expected)
    elif isinstance(expected, (float, complex)):
        bits = lambda z: struct.pack("<2d", z.real, z.imag)  # noqa: E731
        assert bits(actual) == bits(expected), (actual, expected)
    elif isinstance(expected, (tuple, list)):
        assert len(actual) == len(expected), (actual, expected)
        for a, e in zip(actual, expected):
            assert_same(a, e)
    else:
        assert repr(actual) == repr(expected), (actual, expected)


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
