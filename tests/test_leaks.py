"""Repeated calls of every function, on every path, keep nothing: neither
memory blocks nor references to their arguments."""
import sys
import types

import numpy as np
import pytest

import velmora.orlisk
import velmora.rates
import velmora.sundrel
from support import assert_no_leak

H = np.array([1.0, 0.8 + 0.3j, 0.5])
S = np.diag([0.2, 0.1, 0.3])
B = np.array([1.0, 1.5])


def quick_minimize(fun, x0, bounds=None, constraints=()):
    """Stands in for scipy: evaluates the objective and the constraints once
    at the start point and returns it."""
    listed = constraints if isinstance(constraints, list) else [constraints]
    x = np.array(x0, dtype=float)
    value = fun(x)
    for constraint in listed:
        constraint["fun"](x)
    return types.SimpleNamespace(x=x, fun=value)


CALLS = [
    ("rate_ga", lambda: velmora.rates.rate_ga(H, S, B)),
    ("rate_ub", lambda: velmora.rates.rate_ub(H, S, 2.0)),
    ("rate_bc", lambda: velmora.rates.rate_bc(H, S, 2.0)),
    ("rate_dc", lambda: velmora.rates.rate_dc(H, S, B * 0.5, B, 0.1)),
    ("orlisk", lambda: velmora.orlisk.orlisk(H, S, B * 0.5, B, 0.1)),
    ("det_minors", lambda: velmora.orlisk.det_minors(S)),
    ("num2bv", lambda: velmora.orlisk.num2bv(5, 3)),
    ("opt_ga", lambda: velmora.sundrel.opt_ga(H, S, 2.0)),
    ("opt_dc", lambda: velmora.sundrel.opt_dc(H, S, 2.0)),
    ("rate_opt_ga", lambda: velmora.sundrel.rate_opt_ga(H, S, types.SimpleNamespace(x=B))),
    ("rate_opt_dc", lambda: velmora.sundrel.rate_opt_dc(
        H, S, types.SimpleNamespace(x=np.array([0.5, 0.5, 1.0, 1.5, 0.1])))),
    ("fn_dc_objective", lambda: velmora.sundrel.fn_dc_objective(H, S, np.array([0.5, 0.5, 1, 1.5, 0]))),
    # Error paths: binding, a failure inside the body, one deep in a callee.
    ("binding", lambda: velmora.rates.rate_dc(H, S, B, v_ga_bits=B, x=1)),
    ("body", lambda: velmora.rates.rate_ub([1.0], S, 1.0)),
    ("callee", lambda: velmora.rates.rate_dc(H, S, B, B[:1], 0.0)),
    ("optimiser", lambda: velmora.sundrel.opt_ga(H, S, None)),
    ("rate_ga fails", lambda: velmora.sundrel.rate_opt_ga(H, S, None)),
]


@pytest.fixture
def quick_scipy(restore_globals):
    velmora.sundrel.optimize = types.SimpleNamespace(minimize=quick_minimize)


def run_all(rounds, profile=None):
    for _ in range(rounds):
        sys.setprofile(profile)
        try:
            for _, call in CALLS:
                try:
                    call()
                except Exception:
                    pass
        finally:
            sys.setprofile(None)


def raising_on_call(frame, event, arg):
    if event == "call" and frame.f_code.co_name in ("rate_ga", "orlisk_cts", "lambda"):
        raise KeyError(frame.f_code.co_name)


@pytest.mark.parametrize(
    "profile", [None, lambda frame, event, arg: None, raising_on_call], ids=["plain", "profiled", "raising"]
)
def test_no_blocks_are_kept(quick_scipy, profile):
    assert_no_leak(lambda rounds: run_all(rounds, profile), 100)


def test_arguments_are_not_kept(quick_scipy):
    arguments = [H, S, B]
    before = [sys.getrefcount(a) for a in arguments]
    run_all(50)
    run_all(50, lambda frame, event, arg: None)
    run_all(50, raising_on_call)
    assert [sys.getrefcount(a) for a in arguments] == before
