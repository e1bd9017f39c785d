"""Hostile inputs: every call returns or raises an ordinary Python exception;
the interpreter never crashes, and no call returns with an exception set
(which the interpreter would report as SystemError)."""
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velmora.orlisk
import velmora.rates
from hostile_inputs import pool

FUNCTIONS = {
    "rate_ga": (velmora.rates, 3),
    "rate_ub": (velmora.rates, 3),
    "rate_bc": (velmora.rates, 3),
    "rate_dc": (velmora.rates, 5),
    "orlisk": (velmora.orlisk, 5),
    "orlisk_cts": (velmora.orlisk, 5),
    "det_minors": (velmora.orlisk, 1),
    "num2bv": (velmora.orlisk, 2),
}
POOLS = {n: pool(n) for n in (1, 2, 3, 4)}


def call_quietly(function, args):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            function(*args)
        except SystemError:
            raise
        except MemoryError:
            pass
        except Exception:
            pass


def available():
    return [name for name, (module, _) in FUNCTIONS.items() if hasattr(module, name)]


@pytest.mark.parametrize("name", available())
@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_any_arguments(name, data):
    module, arity = FUNCTIONS[name]
    n = data.draw(st.sampled_from(sorted(POOLS)))
    candidates = POOLS[n]
    args = [data.draw(st.sampled_from(candidates)) for _ in range(arity)]
    if name == "num2bv" and any(isinstance(a, (int, np.integer)) and abs(a) > 64 for a in args[1:]):
        return  # a list of 2**62 booleans is a memory error, not a hostile input
    call_quietly(getattr(module, name), args)
