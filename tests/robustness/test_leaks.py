"""Repeated calls of every function, on every path (results, binding
errors, errors in a body and deep in a callee, inner functions made and
called), with and without a profile function or a sys.monitoring tool
watching, keep nothing: neither memory blocks nor references to their
arguments."""
import sys
import types

import numpy as np
import pytest

import velmora.orlisk
import velmora.rates
import velmora.sundrel
from testkit.instances import TWO_RECEIVERS
from testkit.memory import assert_no_leak
from testkit.observe import MonitoringTool
from testkit.standins import Minimize

H = np.array([1.0, 0.8 + 0.3j, 0.5])
S = np.diag([0.2, 0.1, 0.3])
B = np.array([1.0, 1.5])
H2, S2 = TWO_RECEIVERS
ROUNDS = 100


def quick_minimize(fun, x0, bounds=None, constraints=()):
    """Stands in for scipy: evaluates the objective and the constraints once
    at the start point and returns it."""
    listed = constraints if isinstance(constraints, list) else [constraints]
    x = np.array(x0, dtype=float)
    value = fun(x)
    for constraint in listed:
        constraint["fun"](x)
    return types.SimpleNamespace(x=x, fun=value)


def inner_functions():
    """opt_ga's objective and sum bound, made afresh, called on every path:
    a result, the interpreter's refusal of other calls, an error in the body."""
    spy = Minimize()
    velmora.sundrel.optimize = spy
    try:
        velmora.sundrel.opt_ga(H2, S2, 2.0)
    finally:
        velmora.sundrel.optimize = types.SimpleNamespace(minimize=quick_minimize)
    objective, constraint = spy.calls[0].args[0], spy.constraint_functions(0)[0]
    objective(np.array([1.0]))
    constraint(np.array([1.0]))
    for call in (lambda: objective(), lambda: objective(H2, H2), lambda: constraint(H2, v=H2),
                 lambda: constraint(None), lambda: objective("x")):
        try:
            call()
        except (TypeError, IndexError, ValueError):
            pass


def unusable_threshold():
    """orlisk_cts's early return and orlisk's failing max, inside rate_dc."""
    velmora.orlisk.D_MIN_USEFUL_BITRATE = float("inf")
    try:
        velmora.rates.rate_dc(H2, S2, [1.0], [1.0], 0)
    finally:
        velmora.orlisk.D_MIN_USEFUL_BITRATE = 0.01


def overflowing_rate_ub():
    with np.errstate(all="ignore"):
        velmora.rates.rate_ub(np.array([2.0, 0.0]), np.diag([-2.0, 0.0]), 1)


CALLS = [
    lambda: velmora.rates.rate_ga(H, S, B),
    lambda: velmora.rates.rate_ga(H2, S2, [1.0]),
    lambda: velmora.rates.rate_ub(H, S, 2.0),
    overflowing_rate_ub,
    lambda: velmora.rates.rate_bc(H, S, 2.0),
    lambda: velmora.rates.rate_bc([1.0, 2.0], S2, 1.5),
    lambda: velmora.rates.rate_dc(H, S, B * 0.5, B, 0.1),
    lambda: velmora.rates.rate_dc(H2, S2, [0.5], [1.0], 0),
    lambda: velmora.orlisk.orlisk(H, S, B * 0.5, B, 0.1),
    lambda: velmora.orlisk.orlisk_cts(H2, S2, [0.005], [1.0], 0),
    lambda: velmora.orlisk.det_minors(S),
    lambda: velmora.orlisk.num2bv(5, 3),
    lambda: velmora.sundrel.opt_ga(H, S, 2.0),
    lambda: velmora.sundrel.opt_dc(H, S, 2.0),
    lambda: velmora.sundrel.rate_opt_ga(H, S, types.SimpleNamespace(x=B)),
    lambda: velmora.sundrel.rate_opt_dc(H, S, types.SimpleNamespace(x=np.array([0.5, 0.5, 1.0, 1.5, 0.1]))),
    lambda: velmora.sundrel.fn_dc_objective(H, S, np.array([0.5, 0.5, 1, 1.5, 0])),
    inner_functions,
    unusable_threshold,
    # Binding: too few, an unknown keyword, a missing parameter among keywords.
    lambda: velmora.rates.rate_ga(H, S),
    lambda: velmora.rates.rate_ga(H, S, B, x=1),
    lambda: velmora.rates.rate_dc(H, S, B, v_ga_bits=B, x=1),
    lambda: velmora.rates.rate_dc(H2, S2, v_ga_bits=[1.0], d_lambda=0),
    lambda: velmora.orlisk.orlisk(H, S, B, B, 0, 0),
    lambda: velmora.orlisk.det_minors(),
    # A failure inside the body, and one deep in a callee.
    lambda: velmora.rates.rate_ga(H2, S2, [1.0, 2.0]),
    lambda: velmora.rates.rate_ub([1.0], S, 1.0),
    lambda: velmora.rates.rate_bc(H2, [[0.0, 0.0], [0.0, 0.0]], 1),
    lambda: velmora.rates.rate_dc([1.0, 1.0], S2, [1.0], [1.0], 0),
    lambda: velmora.orlisk.num2bv(1.5, 2),
    lambda: velmora.orlisk.det_minors(None),
    lambda: velmora.rates.rate_dc(H, S, B, B[:1], 0.0),
    lambda: velmora.orlisk.orlisk_cts(H2, S2, [1.0, 2.0], [1.0], 0),
    lambda: velmora.sundrel.opt_ga(H, S, None),
    lambda: velmora.sundrel.rate_opt_ga(H, S, None),
]

# The functions whose "call" a raising observer fails: a module function
# called from Python, one called by another, an inner function.
FAILED_CALLS = ("rate_ga", "orlisk_cts", "num2bv", "lambda", "lambda1")


def raising_on_call(frame, event, arg):
    if event == "call" and frame.f_code.co_name in FAILED_CALLS:
        raise KeyError(frame.f_code.co_name)


def raising_on_start(event, code):
    if event == "PY_START" and code.co_name in FAILED_CALLS:
        raise KeyError(code.co_name)


@pytest.fixture
def quick_scipy(restore_globals):
    velmora.sundrel.optimize = types.SimpleNamespace(minimize=quick_minimize)


def run_all(rounds, calls=CALLS):
    for _ in range(rounds):
        for call in calls:
            try:
                call()
            except Exception:
                pass


def profiled(profile):
    def run(rounds, calls=CALLS):
        sys.setprofile(profile)
        try:
            run_all(rounds, calls)
        finally:
            sys.setprofile(None)
    return run


def monitored(reply):
    def run(rounds, calls=CALLS):
        with MonitoringTool(names=(), reply=reply):
            run_all(rounds, calls)
    return run


needs_monitoring = pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring is 3.12's")
OBSERVED = [
    pytest.param(run_all, id="plain"),
    pytest.param(profiled(lambda frame, event, arg: None), id="profiled"),
    pytest.param(profiled(raising_on_call), id="profile raising"),
    pytest.param(monitored(None), id="monitored", marks=needs_monitoring),
    pytest.param(monitored(raising_on_start), id="tool raising", marks=needs_monitoring),
]


@pytest.mark.parametrize("run", OBSERVED)
def test_no_blocks_are_kept(quick_scipy, run):
    assert_no_leak(run, ROUNDS)


def test_the_check_sees_one_object_kept_per_call(quick_scipy):
    kept = []
    with pytest.raises(AssertionError):
        assert_no_leak(lambda rounds: run_all(rounds, CALLS + [lambda: kept.append(object())]), ROUNDS)


@pytest.mark.parametrize("run", OBSERVED)
def test_arguments_are_not_kept(quick_scipy, run):
    arguments = [H, S, B, H2, S2]
    before = [sys.getrefcount(a) for a in arguments]
    run(20)
    assert [sys.getrefcount(a) for a in arguments] == before
