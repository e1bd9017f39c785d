"""The native computations inside rate_ga, rate_ub, rate_bc, det_minors,
orlisk_cts and fn_dc_objective against the same functions made to take their numpy code (their
module's `np` bound to a stand-in holding numpy's names): same objects, same
bits, same warnings and errors, and the numpy code wherever a call is not an
ordinary one."""
import signal
import sys
import threading
import warnings

import numpy as np
import pytest

import velmora._native
import velmora.orlisk
import velmora.rates
from testkit.differential import compare
from testkit.forced_numpy import numpy_code, numpy_stand_in
from testkit.forms import FAST_PATH_FUNCTIONS, ordinary_calls
from testkit.instances import configuration
from testkit.observe import MonitoringTool
from testkit.registry import EXTENSION, FUNCTION


def calls(h, sigma, bits):
    """(name, arguments) of the ordinary call of each function with a native path."""
    return list(ordinary_calls(h, sigma, bits).items())


@pytest.mark.parametrize("complex_data", [True, False], ids=["complex", "real"])
@pytest.mark.parametrize("conditioning", [1.0, 1e-7], ids=["plain", "near-singular"])
@pytest.mark.parametrize("n_helpers", [1, 2, 3, 5, 8])
def test_random_configurations(n_helpers, conditioning, complex_data):
    for seed in range(12):
        h, sigma, bits = configuration(seed, n_helpers, complex_data, conditioning)
        for name, args in calls(h, sigma, bits):
            compare(name, *args)


@pytest.mark.parametrize("complex_data", [True, False], ids=["complex", "real"])
@pytest.mark.parametrize("order", range(1, 10))
def test_general_matrices_at_every_order(order, complex_data):
    # A Sigma with no structure at all: row exchanges in the factorisation,
    # and determinants whose every bit depends on the LAPACK build's order of
    # operations (which differs between CPUs), compared at full precision
    # through the rates.
    rng = np.random.default_rng(order)
    for _ in range(10):
        part = rng.normal(size=(order, order))
        if complex_data:
            part = part + 1j * rng.normal(size=(order, order))
        h = rng.normal(size=order) + (1j * rng.normal(size=order) if complex_data else 0)
        bits = rng.uniform(0.5, 2.5, size=order - 1)
        compare("rate_ga", h, 3 * np.eye(order) + part, bits)
        compare("rate_ub", h, 3 * np.eye(order) + part, 2.0)
        compare("det_minors", part)


RATE_CASES = {
    "at the threshold": lambda b: np.where(np.arange(b.size) % 2 == 0, 0.01, b),
    "just above the threshold": lambda b: np.full(b.size, np.nextafter(0.01, 1.0)),
    "small rates": lambda b: b / 20,
    "huge rates": lambda b: b * 1e3,
    "infinite rates": lambda b: np.full(b.size, np.inf),
    "a NaN rate": lambda b: np.where(np.arange(b.size) == b.size - 1, np.nan, b),
    "all below": lambda b: np.zeros(b.size),
    "below the threshold": lambda b: b / 1000,
    "negative rates": lambda b: -b,
    "NaN rates": lambda b: np.full(b.size, np.nan),
    "as a list": lambda b: list(b),
    "as a tuple with an int": lambda b: (2,) + tuple(b[1:]),
}


@pytest.mark.parametrize("case", list(RATE_CASES))
def test_helper_rates(case):
    for seed in range(6):
        h, sigma, bits = configuration(seed, 3)
        rates = RATE_CASES[case](bits)
        compare("rate_ga", h, sigma, rates)
        compare("orlisk_cts", h, sigma, rates, rates, 0.1)
        compare("orlisk_cts", h, sigma, bits * 0.8, rates, 0.1)
        compare("orlisk_cts", h, sigma, rates, bits, np.float64(0.25))


SPECIAL_VALUES = {
    "zero channel, Sigma = -I": (np.zeros(3), -np.eye(3)),
    "infinite gain": (np.array([np.inf, 1.0, 1.0]), np.eye(3)),
    "NaN gain": (np.array([1.0, np.nan, 1.0]), np.eye(3)),
    "NaN in Sigma": (np.ones(3), np.where(np.eye(3) == 1, np.nan, 0.0)),
    "singular noise": (np.ones(3), -np.eye(3) + 0j),
    "huge gains": (np.full(3, 1e200), np.eye(3)),
    "tiny Sigma": (np.ones(3), np.eye(3) * 1e-310),
    "negative definite": (np.ones(3), -3.0 * np.eye(3)),
    "empty": (np.zeros(0), np.zeros((0, 0))),
}


@pytest.mark.parametrize("errstate", [{}, {"all": "raise"}, {"under": "warn"}, {"all": "ignore"}],
                         ids=["default", "raise", "warn on underflow", "ignore"])
@pytest.mark.parametrize("case", list(SPECIAL_VALUES))
def test_special_values_and_error_settings(case, errstate):
    h, sigma = SPECIAL_VALUES[case]
    bits = np.full(max(h.size - 1, 0), 1.5)
    compare("det_minors", sigma, **errstate)
    for name, args in calls(h, sigma, bits):
        if name == "det_minors":
            continue
        compare(name, *args, **errstate)


# Finite arguments whose GA covariance is not: a quantiser noise that
# overflows (a huge gain at a rate just above the threshold) makes the total
# infinite as well; a gain whose square overflows makes only the total so.
OVERFLOWING_COVARIANCES = {
    "quantiser noise, complex": (np.array([1.0, 3e153j, 1.0, 1.0]), np.eye(4), [0.011, 1.5, 1.5]),
    "quantiser noise, real": (np.array([1.0, 1.0, 3e153, 1.0]), np.eye(4) + 0j, [1.5, 0.011, 1.5]),
    "signal only": (np.array([1.0, 1.0, 1.0, 1e160 + 1e160j]), np.eye(4), [1.5, 1.5, 1.5]),
}


@pytest.mark.parametrize("errstate", [{}, {"all": "raise"}, {"all": "ignore"}],
                         ids=["default", "raise", "ignore"])
@pytest.mark.parametrize("case", list(OVERFLOWING_COVARIANCES))
def test_ga_covariance_overflowing_from_finite_arguments(case, errstate):
    h, sigma, bits = OVERFLOWING_COVARIANCES[case]
    compare("rate_ga", h, sigma, np.array(bits), **errstate)


@pytest.mark.parametrize("errstate", [{"under": "raise"}, {"under": "warn"}, {}])
def test_underflow_in_the_amounts(errstate):
    # Complex configurations often underflow in the complex64 arithmetic of
    # the amounts; numpy acts on that only when told to.
    for seed in range(40):
        h, sigma, bits = configuration(seed, 4)
        compare("orlisk_cts", h, sigma, bits * 0.8, bits, 0.1, **errstate)


def test_amounts_match_bit_for_bit_on_identical_tables():
    # Given the very table numpy's det_minors makes, the native amounts are
    # numpy's own scalar sequence, bit for bit.
    for seed in range(60):
        h, sigma, bits = configuration(seed, 1 + seed % 6)
        compare("det_minors", sigma + np.eye(h.size) + np.outer(h, h.conj()))
        compare("orlisk_cts", h, sigma, bits * 0.8, bits, 0.1)


def test_amounts_over_a_finite_difference_sweep():
    # Steps of one coordinate at a time, as an optimiser's finite differences
    # take them, interleaved with other channels and covariances, and with a
    # covariance changed in place: every call gives the numpy code's amounts
    # whatever the calls before it were.
    h, sigma, bits = configuration(4, 4)
    other_h, other_sigma, _ = configuration(5, 4)
    dc, ga, lam = bits * 0.8, bits.copy(), 0.1
    steps = [(dc, ga, lam)]
    for i in range(bits.size):
        steps.append((dc + np.eye(bits.size)[i] * 1e-8, ga, lam))
    for i in range(bits.size):
        steps.append((dc, ga + np.eye(bits.size)[i] * 1e-8, lam))
    steps += [(dc, ga, lam + 1e-8), (dc, ga, lam)]
    for channel, covariance in [(h, sigma), (other_h, other_sigma), (h, sigma), (h, other_sigma)]:
        for step in steps:
            compare("orlisk_cts", channel, covariance, *step)
    changed = sigma.copy()
    compare("orlisk_cts", h, changed, dc, ga, lam)
    changed[1, 2] += 1e-12
    changed[2, 1] += 1e-12
    compare("orlisk_cts", h, changed, dc, ga, lam)
    h_zero = h.copy()
    h_zero[2] = 0.0
    compare("orlisk_cts", h_zero, sigma, dc, ga, lam)
    h_zero[2] = -0.0
    compare("orlisk_cts", h_zero, sigma, dc, ga, lam)


class Tracked(np.ndarray):
    """An ndarray subclass that counts its indexing: the numpy code indexes
    its arguments, a native computation does not."""
    indexed = 0

    def __getitem__(self, index):
        Tracked.indexed += 1
        return super().__getitem__(index)


@pytest.mark.parametrize("name", FAST_PATH_FUNCTIONS)
def test_subclasses_take_the_numpy_code(name):
    h, sigma, bits = configuration(3, 3)
    args = dict(calls(h, sigma, bits))[name]
    Tracked.indexed = 0
    tracked = tuple(a.view(Tracked) if isinstance(a, np.ndarray) else a for a in args)
    FUNCTION[name].ours(*tracked)
    assert Tracked.indexed > 0


@pytest.fixture
def counted_det(monkeypatch):
    """np.linalg.det wrapped to count its calls."""
    counter = {"calls": 0}
    det = np.linalg.det

    def counting(a):
        counter["calls"] += 1
        return det(a)

    monkeypatch.setattr(np.linalg, "det", counting)
    return counter


@pytest.mark.parametrize("name", ["rate_ga", "rate_ub", "det_minors", "orlisk_cts"])
def test_a_patched_numpy_function_is_called(name, counted_det):
    h, sigma, bits = configuration(4, 2)
    FUNCTION[name].ours(*dict(calls(h, sigma, bits))[name])
    assert counted_det["calls"] > 0


REBINDINGS = {
    "threshold as np.float64": ("D_MIN_USEFUL_BITRATE", lambda m: np.float64(0.01)),
    "threshold +inf": ("D_MIN_USEFUL_BITRATE", lambda m: float("inf")),
    "threshold NaN": ("D_MIN_USEFUL_BITRATE", lambda m: float("nan")),
    "num2bv wrapped": ("num2bv", lambda m: (lambda n, k, f=m.num2bv: f(n, k))),
    "det_minors wrapped": ("det_minors", lambda m: (lambda a, f=m.det_minors: f(a) * 2)),
}


@pytest.mark.parametrize("case", list(REBINDINGS))
def test_rebound_globals(case, restore_globals):
    global_name, value = REBINDINGS[case]
    h, sigma, bits = configuration(5, 3)
    for module in EXTENSION.modules:
        if hasattr(module, global_name):
            setattr(module, global_name, value(module))
    for name, args in calls(h, sigma, bits):
        compare(name, *args)


def test_rebound_numpy_changes_every_call(restore_globals):
    h, sigma, bits = configuration(6, 2)
    stand_in = numpy_stand_in()
    stand_in.log2 = lambda x: np.float64(-1.0) if np.ndim(x) == 0 else np.log2(x)
    velmora.rates.np = stand_in
    with pytest.raises(ValueError, match="negative rate"):
        velmora.rates.rate_ga(h, sigma, bits)


def test_objects_returned():
    h, sigma, bits = configuration(7, 3)
    # Between the base station's rate and the strongest receiver's.
    d_bits = 1.0
    assert velmora.rates.rate_bc(np.array([0.1, 3.0, 0.0, 0.0]), np.eye(4), d_bits) is d_bits
    assert type(velmora.rates.rate_ga(h, sigma, bits)) is np.float64
    assert type(velmora.rates.rate_ga(h, sigma, [np.nan, 1.0, 1.0])) is int
    assert type(velmora.rates.rate_ub(h, sigma, 1e3)) is np.float64
    # The base station's rate clamped to the int 0, plus the float.
    assert type(velmora.rates.rate_ub(np.array([0.0, 1.0]), np.eye(2), 0.0)) is float


def layout(array):
    """What a caller sees of an array besides its entries."""
    flags = ("C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED", "WRITEBACKIFCOPY")
    return (type(array), array.dtype, array.shape, array.strides, array.base is None,
            {flag: array.flags[flag] for flag in flags})


@pytest.mark.parametrize("name", ["det_minors", "orlisk_cts"])
def test_result_tables_are_laid_out_as_numpys(name):
    # The native tables are not made by np.zeros, as the numpy code's are,
    # yet are the same kind of array: fresh, owning and writable.
    args = dict(calls(*configuration(7, 3)))[name]
    result = FUNCTION[name].ours(*args)
    with numpy_code(EXTENSION.modules):
        expected = FUNCTION[name].ours(*args)
    assert layout(result) == layout(expected)
    assert not np.shares_memory(result, FUNCTION[name].ours(*args))


@pytest.mark.parametrize("d_bits", [0.0, -0.0, 1e-3, 2.0, 1e300, float("inf"), float("nan"), 2],
                         ids=repr)
def test_selection_between_rates(d_bits):
    for seed in range(5):
        h, sigma, _ = configuration(seed, 3)
        for case_h in (h, np.array([0.0, 1.0, 2.0, 2.0]), np.array([3.0, 1.0, 3.0, 0.0])):
            compare("rate_ub", case_h, sigma, d_bits)
            compare("rate_bc", case_h, sigma, d_bits)


@pytest.mark.parametrize("how", ["setprofile", "settrace", "monitoring PY_START", "monitoring LINE"])
def test_an_observer_sees_the_numpy_code(how):
    """However a profiler or tracer listens, the fast path stays off."""
    h, sigma, bits = configuration(8, 2)
    seen = []
    if how.startswith("monitoring"):
        if sys.version_info < (3, 12):
            pytest.skip("sys.monitoring is 3.12's")
        with MonitoringTool(events=(how.split()[1],), reply=lambda event, code: seen.append(code.co_name)):
            velmora.rates.rate_ga(h, sigma, bits)
    else:
        def observe(frame, event, arg):
            if event == "call":
                seen.append(frame.f_code.co_name)

        hook = getattr(sys, how)
        hook(observe)
        try:
            velmora.rates.rate_ga(h, sigma, bits)
        finally:
            hook(None)
    assert "det" in seen


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring is 3.12's")
def test_a_tool_switched_on_after_a_call_turns_the_fast_paths_off_at_once():
    """What a call learnt of the tools as it began ends with the call: the
    next check, even outside any call, sees a tool switched on since."""
    h, sigma, bits = configuration(8, 2)
    velmora.rates.rate_ga(h, sigma, bits)
    assert velmora._native.status()["velmora.rates"]["live"]
    with MonitoringTool(events=("LINE",)):
        assert not velmora._native.status()["velmora.rates"]["live"]
    assert velmora._native.status()["velmora.rates"]["live"]


@pytest.mark.parametrize("shape", [(4, 3), (3,), (2, 2, 2)])
def test_shape_errors_come_from_numpy(shape):
    h, _, bits = configuration(9, 3)
    sigma = np.ones(shape)
    for name, args in calls(h, np.eye(4), bits):
        args = (sigma,) if name == "det_minors" else (args[0], sigma) + args[2:]
        compare(name, *args)


@pytest.fixture
def numpy_in_a_signal_handler():
    """A timer signal every millisecond whose handler runs a numpy ufunc,
    which clears and sets the floating-point flags; yields the number of
    handler runs so far."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals need the main thread")
    runs = [0]

    def handler(signum, frame):
        runs[0] += 1
        np.multiply(np.float64(2.0), np.float64(3.0))

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        yield runs
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# Order 16: numpy's determinant loop, in stacks with signal checks between
# them, for the subsets of ten items and more. Only subsets of two to five
# items that hold both huge entries overflow in the cast to complex64, all
# before the long stacked part, where the handler runs.
OVERFLOWING_EARLY = np.diag([1e20, 1e20] + [0.5] * 14)


def test_kernel_fp_flags_survive_a_signal_handler(numpy_in_a_signal_handler):
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        table = velmora.orlisk.det_minors(OVERFLOWING_EARLY)
    assert issued and {str(w.message) for w in issued} == {"overflow encountered in cast"}
    assert np.isinf(table[0b11 << 14].real)
    with np.errstate(over="raise"), pytest.raises(FloatingPointError, match="overflow"):
        velmora.orlisk.det_minors(OVERFLOWING_EARLY)
    assert numpy_in_a_signal_handler[0] > 0
