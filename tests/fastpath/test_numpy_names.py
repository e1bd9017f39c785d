"""The numpy attributes the modules use, as the fast paths see them: each one
the numpy code touches, rebound, sends every call to the numpy code; numpy
patched before velmora loads is not taken for numpy; and the status
diagnostic says the fast paths are on for the numpy under test."""
import os
import subprocess
import sys
import types

import numpy as np
import pytest

import testkit
import velmora._native
import velmora.orlisk
import velmora.rates
from testkit.instances import configuration
from testkit.forms import ordinary_calls
from testkit.registry import EXTENSION, FUNCTION, REFERENCE
from testkit.same import assert_same_outcome, outcome
from testkit.standins import NumpyRecorder


def fast_path_calls():
    """One call of every function with a native path, each in an ordinary
    form, as a function of the implementation (EXTENSION or REFERENCE)."""
    h, sigma, bits = configuration(12, 3)
    return {name: (lambda m, f=FUNCTION[name], args=args: f.of(m)(*args))
            for name, args in ordinary_calls(h, sigma, bits).items()}


def touched_by_reference():
    """The numpy attributes ("linalg.det", ...) the reference reads in the calls."""
    log = []
    saved = [(m, m.np) for m in REFERENCE.modules]
    try:
        for module in REFERENCE.modules:
            module.np = NumpyRecorder(log)
        for call in fast_path_calls().values():
            call(REFERENCE)
    finally:
        for module, np_ in saved:
            module.np = np_
    return sorted({entry[1][len("np."):] for entry in log if entry[0] == "get"})


class Counted:
    """What a rebound numpy attribute becomes: its calls are counted and
    passed on; a submodule forwards its attributes, counting their calls;
    a type becomes another type (complex64 as a dtype: complex128)."""

    def __init__(self):
        self.calls = 0

    def around(self, original):
        if isinstance(original, types.ModuleType):
            stand_in = types.ModuleType(original.__name__)
            stand_in.__getattr__ = lambda name: self.around(getattr(original, name))
            return stand_in
        if isinstance(original, type):
            return np.complex128 if original is np.complex64 else np.float64
        if not callable(original):
            return original

        def counted(*args, **kwargs):
            self.calls += 1
            return original(*args, **kwargs)
        return counted


def test_the_reference_touches_what_the_modules_declare():
    # The list the next test rebinds: had the reference touched nothing, it
    # would test nothing.
    assert {"append", "linalg", "linalg.det", "log2", "argmax", "isnan",
            "zeros", "complex64"} <= set(touched_by_reference())


@pytest.mark.parametrize("path", touched_by_reference())
def test_each_rebound_attribute_sends_calls_to_the_numpy_code(path, monkeypatch):
    owner_path, _, name = ("." + path).rpartition(".")
    owner = np
    for part in filter(None, owner_path.split(".")):
        owner = getattr(owner, part)
    counted = Counted()
    monkeypatch.setattr(owner, name, counted.around(getattr(owner, name)))
    for call_name, call in fast_path_calls().items():
        counted.calls = 0
        expected = outcome(call, REFERENCE)
        reference_calls = counted.calls
        counted.calls = 0
        assert_same_outcome(outcome(call, EXTENSION), expected)
        assert counted.calls == reference_calls, (call_name, counted.calls, reference_calls)


def test_status_says_the_fast_paths_are_on():
    status = velmora._native.status()
    assert set(status) == {"velmora.rates", "velmora.orlisk", "velmora.sundrel"}
    for name, report in status.items():
        assert report["fast_paths"] and report["live"], (name, report)
        assert report["off_reason"] is None
    for name in ("velmora.rates", "velmora.orlisk"):
        assert status[name]["determinant_route"] != "none"
        assert status[name]["single_precision_channels"]
    assert status["velmora.sundrel"]["determinant_route"] == "none"


# The OpenBLAS kernels whose rounding the native LU reproduces, by the
# core names OpenBLAS reports.
LU_ROUNDING_OF_CORE = {"Haswell": "lu_openblas_avx2", "Zen": "lu_openblas_avx2",
                       "SkylakeX": "lu_openblas_avx512", "CooperLake": "lu_openblas_avx512",
                       "SapphireRapids": "lu_openblas_avx512"}


def numpys_openblas_core():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    np.linalg.det(np.eye(2))
    cores = {pool.get("architecture") for pool in threadpoolctl.threadpool_info()
             if pool.get("internal_api") == "openblas" and "numpy" in pool.get("filepath", "")}
    return cores.pop() if len(cores) == 1 else None


@pytest.mark.skipif(os.environ.get("VELMORA_LAPACK_ROUNDING") == "unknown", reason="the probes are told to fail")
def test_the_probes_find_the_lu_of_numpys_openblas():
    # On an OpenBLAS whose kernels the LU reproduces, its determinants are
    # native: an LU that no longer matches them would leave every result
    # right but every table several times slower.
    expected = LU_ROUNDING_OF_CORE.get(numpys_openblas_core())
    if expected is None:
        pytest.skip("numpy's LAPACK is not an OpenBLAS build the LU reproduces")
    status = velmora._native.status()
    assert [status[name]["determinant_route"] for name in ("velmora.rates", "velmora.orlisk")] == [expected] * 2


def test_status_follows_the_guard(restore_globals):
    velmora.orlisk.np = types.ModuleType("numpy_copy")
    vars(velmora.orlisk.np).update(vars(np))
    status = velmora._native.status()
    assert not status["velmora.orlisk"]["live"] and status["velmora.orlisk"]["fast_paths"]
    assert status["velmora.rates"]["live"]
    sys.setprofile(lambda *_: None)
    try:
        assert not velmora._native.status()["velmora.rates"]["live"]
    finally:
        sys.setprofile(None)


PATCHED_BEFORE_IMPORT = r"""
import numpy as np
outer, det = np.outer, np.linalg.det
np.outer = lambda a, b: 2 * outer(a, b)
np.linalg.det = lambda a: det(a)
import velmora.rates, velmora.orlisk, velmora._native
from testkit import reference
h, sigma = np.array([1.0, 1.0]), np.zeros((2, 2))
assert velmora.rates.rate_ga(h, sigma, [1.0]) == reference.rates.rate_ga(h, sigma, [1.0])
k = np.array([[2.0, 1.0], [1.0, 4.0]])
assert velmora.orlisk.det_minors(k).tobytes() == reference.orlisk.det_minors(k).tobytes()
status = velmora._native.status()
assert status["velmora.rates"]["off_reason"] == "np.outer is not numpy's own", status
assert not status["velmora.orlisk"]["fast_paths"], status
"""


def test_numpy_patched_before_the_import_is_not_taken_for_numpy():
    subprocess.run([sys.executable, "-c", PATCHED_BEFORE_IMPORT], check=True, cwd=testkit.ROOT)
