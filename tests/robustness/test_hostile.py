"""Hostile inputs: every call returns or raises an ordinary Python exception;
the interpreter never crashes, and no call returns with an exception set
(which the interpreter would report as SystemError)."""
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from testkit.hostile_inputs import pool, worth_calling
from testkit.registry import FUNCTIONS

POOLS = {n: pool(n) for n in (1, 2, 3, 4)}


def call_quietly(function, args, kwargs=None):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            function(*args, **(kwargs or {}))
        except SystemError:
            raise
        except MemoryError:
            pass
        except Exception:
            pass


def ids(entry):
    return entry.name


@pytest.mark.parametrize("entry", [f for f in FUNCTIONS if f.module != "sundrel"], ids=ids)
@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_any_arguments(entry, data):
    n = data.draw(st.sampled_from(sorted(POOLS)))
    candidates = POOLS[n]
    args = [data.draw(st.sampled_from(candidates)) for _ in entry.parameters]
    if not worth_calling(entry.name, args):
        return
    call_quietly(entry.ours, args)


# Of the 200 examples drawn for each optimiser function, how many are
# called: the optimisers run real minimisations.
CALLED_EXAMPLES = {"opt_ga": 30, "opt_dc": 8}


class WithX:
    """A result-like object whose x is drawn from the pool."""

    def __init__(self, x):
        self.x = x


@pytest.mark.parametrize("entry", [f for f in FUNCTIONS if f.module == "sundrel"], ids=ids)
@given(data=st.data())
@settings(deadline=None, suppress_health_check=list(HealthCheck), max_examples=200)
def test_any_arguments_to_the_optimisers(entry, data):
    if data.draw(st.integers(0, 200)) >= CALLED_EXAMPLES.get(entry.name, 200):
        return
    n = data.draw(st.sampled_from([1, 2]))
    candidates = POOLS[n] + [WithX(c) for c in POOLS[n][:12]]
    args = [data.draw(st.sampled_from(candidates)) for _ in entry.parameters]
    call_quietly(entry.ours, args)


@pytest.fixture(scope="module")
def inner_functions():
    """The inner functions that opt_ga and opt_dc hand to scipy, captured
    by a stand-in for scipy.optimize that returns the start point."""
    import types

    import velmora.sundrel

    captured = []

    def minimize(fun, x0, bounds=None, constraints=()):
        listed = constraints if isinstance(constraints, list) else [constraints]
        captured.extend([fun] + [c["fun"] for c in listed])
        return types.SimpleNamespace(x=np.array(x0, dtype=float), fun=0.0)

    saved = velmora.sundrel.optimize
    velmora.sundrel.optimize = types.SimpleNamespace(minimize=minimize)
    try:
        h, s = np.array([1.0, 0.5j, 0.3]), np.eye(3)
        velmora.sundrel.opt_ga(h, s, 2.0)
        velmora.sundrel.opt_dc(h, s, 2.0)
    finally:
        velmora.sundrel.optimize = saved
    return captured


@given(data=st.data())
@settings(deadline=None, suppress_health_check=list(HealthCheck), max_examples=300)
def test_any_arguments_to_the_inner_functions(inner_functions, data):
    function = data.draw(st.sampled_from(inner_functions))
    args = [data.draw(st.sampled_from(POOLS[3])) for _ in range(data.draw(st.integers(0, 2)))]
    kwargs = data.draw(st.sampled_from([{}, {"x": 1}, {"v_bits": POOLS[3][0]}]))
    call_quietly(function, args, kwargs)
