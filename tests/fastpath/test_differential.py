"""Differential runs of the fast paths against the numpy code
(testkit/differential.py) on structured inputs and at large orders. CI runs
the fast-path tests again on the determinant route of a LAPACK whose
rounding the kernels do not reproduce (VELMORA_LAPACK_ROUNDING=unknown), and
bench/fuzz.py runs the structured inputs for as long as it is given."""
import os

import numpy as np
import pytest

import velmora.orlisk
import velmora.rates
from testkit.differential import (ERRSTATES, compare, huge_gain_configuration, signed_zero_matrix,
                                  structured_calls)
from testkit.instances import configuration

ERRSTATE_IDS = ["default", "under raise", "under warn", "all raise"]

# Gaussian-integer channels with Sigma = 0 where a table from shared
# eliminations gave other amounts than numpy's (an integer determinant on a
# float rounding boundary), and other underflow flags (the noise of exact
# ratios).
REPRODUCERS = {
    "rounding boundary": (
        np.array([-1 - 3j, -1 + 3j, 4, 3 - 4j, -1 - 4j, 4 - 5j, -1]), np.zeros((7, 7)),
        [2.5, 1.5, 1.5, 0.5, 0.5, 0.1], [1.0, 1.0, 2.0, 1.0, 1.0, 1.0], 0.5127235651016235),
    "underflow in the noise": (
        np.array([0, -5 + 5j, -2 + 1j, -4 + 2j, -1, -2 - 1j]), np.zeros((6, 6)),
        [1.0] * 5, [2.5, 0.5, 1.0, 2.0, 1.0], 0.0),
}


@pytest.mark.parametrize("errstate", ERRSTATES, ids=ERRSTATE_IDS)
@pytest.mark.parametrize("case", list(REPRODUCERS))
def test_reproducers(case, errstate):
    args = REPRODUCERS[case]
    for name in ("orlisk_cts", "orlisk", "rate_dc"):
        compare(name, *args, **errstate)


def test_rounding_boundary_verdict():
    args = REPRODUCERS["rounding boundary"]
    assert not velmora.orlisk.orlisk(*args)
    assert velmora.rates.rate_dc(*args) == 0


def test_underflow_in_the_noise_raises():
    with np.errstate(under="raise"), pytest.raises(FloatingPointError, match="underflow"):
        velmora.orlisk.orlisk_cts(*REPRODUCERS["underflow in the noise"])


@pytest.mark.parametrize("errstate", ERRSTATES, ids=ERRSTATE_IDS)
def test_structured_inputs(errstate):
    # The first seeds of the long run (bench/fuzz.py): integer and
    # Gaussian-integer channels, repeated entries, zeros, Sigma = 0.
    for seed in range(120):
        rng = np.random.default_rng([14, seed])
        for name, args in structured_calls(rng, 1 + seed % 7):
            compare(name, *args, **errstate)


SMALL_INTEGERS = [np.int8, np.int16, np.uint8, np.uint16]
WIDE_INTEGERS = [np.int32, np.uint32, np.int64]


@pytest.mark.parametrize("sigma_dtype", [np.float32, np.complex64, np.float64, np.int16],
                         ids=lambda t: t.__name__)
@pytest.mark.parametrize("h_dtype", SMALL_INTEGERS + WIDE_INTEGERS + [np.float32, np.complex64],
                         ids=lambda t: t.__name__)
def test_single_receiver_rate_in_numpys_promotion(h_dtype, sigma_dtype):
    # 1 + Sigma_kk + |h_k| ** 2 takes the promotion of the two types: float32
    # for a small-integer channel with a float32 Sigma, whose quotient and
    # logarithm are then single precision; float64 for wider integers.
    sigma = np.diag([1e8, 1e8, 3.0]).astype(sigma_dtype)
    for h in ([1, 1, 0], [3, 2, 1], [0, 2, 1], [1, 4, 4]):
        h = np.array(h, dtype=h_dtype)
        for d_bits in (-0.0, 0.5, 2.0):
            compare("rate_bc", h, sigma, d_bits)
            compare("rate_ub", h, sigma, d_bits)


@pytest.mark.parametrize("errstate", [{}, {"invalid": "raise"}], ids=["default", "invalid raise"])
def test_huge_gains_with_a_non_hermitian_sigma(errstate):
    # About one seed in three hundred meets such a pivot.
    for seed in range(600):
        h, sigma, bits = huge_gain_configuration(np.random.default_rng([27, seed]))
        config = np.concatenate([bits, bits, [0.1]])
        with np.errstate(all="ignore"):
            k = np.outer(h, h.conj()) + sigma + np.eye(h.size)
        compare("rate_ga", h, sigma, bits, **errstate)
        compare("rate_ub", h, sigma, 2.0, **errstate)
        compare("fn_dc_objective", h, sigma, config, **errstate)
        compare("det_minors", k, **errstate)


@pytest.mark.parametrize("departure", [0.0, 1e-16, 1e-13, 1e-6],
                         ids=["hermitian", "rounding", "beyond rounding", "far"])
def test_sigma_off_hermitian(departure):
    # The shared eliminations read the covariance's upper triangle alone, and
    # a Sigma that is Hermitian to rounding only (a @ a^H from a matrix
    # product) or further off must still give numpy's amounts.
    for seed in range(40):
        rng = np.random.default_rng([31, seed])
        h, sigma, bits = configuration(rng, 1 + seed % 8)
        sigma = (sigma + sigma.conj().T) / 2 + departure * np.tril(rng.normal(size=sigma.shape), -1)
        compare("orlisk_cts", h, sigma, 0.8 * bits, bits, 0.1)
        compare("rate_dc", h, sigma, 0.8 * bits, bits, 0.1)


@pytest.mark.parametrize("errstate", [{}, {"invalid": "raise"}], ids=["default", "invalid raise"])
@pytest.mark.parametrize("order", range(2, 12))
def test_pivot_reciprocal_without_real_part(order, errstate):
    # The first pivot's reciprocal has no real part (it underflows), and the
    # entries it scales lie beyond float32's range; at orders 9 and 10 some
    # of them come after a full block of eight.
    m = np.eye(order, dtype=complex)
    m[:, 0] = 1e39
    m[0, 0] = 1 + 1e300j
    h, sigma, bits = np.zeros(order), m - np.eye(order), np.full(order - 1, 1.0)
    compare("rate_ub", h, sigma, 1.0, **errstate)
    compare("rate_ga", h, sigma, bits, **errstate)
    compare("fn_dc_objective", h, sigma, np.concatenate([bits, bits, [0.0]]), **errstate)


@pytest.mark.parametrize("complex_data", [True, False], ids=["complex", "real"])
def test_signed_zeros_near_the_bottom_of_the_range(complex_data):
    for seed in range(300):
        rng = np.random.default_rng([28, seed])
        m = signed_zero_matrix(rng, complex_data)
        compare("det_minors", m)
        compare("rate_ub", np.zeros(m.shape[0]), m, 1.0)


def nearly_singular_configuration(seed):
    """A covariance that all but cancels the unit noise: determinants so
    small that products of their rounding noise underflow."""
    rng = np.random.default_rng([16, seed])
    n_helpers = 2 + seed % 6
    n = n_helpers + 1
    scale = 10.0 ** -rng.integers(0, 3)
    h = (rng.normal(size=n) + 1j * rng.normal(size=n)) * scale
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    eps = 10.0 ** -rng.integers(3, 14)
    sigma = -(1 - eps) * np.eye(n) + eps * (a @ a.conj().T) / n
    ga = rng.uniform(0.5, 3, size=n_helpers)
    return h, sigma, ga * 0.5, ga, 0.0


@pytest.mark.parametrize("seed", [146, 436, 493, 527])
def test_kept_terms_follow_the_error_settings(seed):
    # orlisk_cts keeps the terms of its last tables. Terms made while numpy
    # ignored underflow (where numpy's own arithmetic underflows in the
    # noise of these configurations) must not stand in for a later call
    # that acts on it.
    args = nearly_singular_configuration(seed)
    for errstate in ERRSTATES[:3] + ERRSTATES[:1]:
        compare("orlisk_cts", *args, **errstate)


@pytest.mark.parametrize("complex_data", [True, False], ids=["complex", "real"])
@pytest.mark.parametrize("order", range(10, 17))
def test_rates_at_large_orders(order, complex_data):
    for seed in range(8):
        h, sigma, bits = configuration([13, seed, order - 1], order - 1, complex_data)
        compare("rate_ga", h, sigma, bits)
        compare("rate_ub", h, sigma, 2.0)


@pytest.mark.parametrize("n_helpers, seeds", [(9, 2), (10, 2), (12, 1), (14, 1)])
def test_amounts_at_large_orders(n_helpers, seeds):
    for seed in range(seeds):
        h, sigma, bits = configuration([13, seed, n_helpers], n_helpers)
        compare("orlisk_cts", h, sigma, bits * 0.8, bits, 0.1)
    # A Gaussian-integer channel with Sigma = 0: many determinants on float
    # rounding boundaries.
    rng = np.random.default_rng([13, n_helpers])
    h = rng.integers(-4, 5, size=n_helpers + 1) + 1j * rng.integers(-4, 5, size=n_helpers + 1)
    ga = rng.choice([0.5, 1.0, 2.0], size=n_helpers)
    compare("orlisk_cts", h, np.zeros((n_helpers + 1,) * 2), ga * 0.5, ga, 0.25)


@pytest.mark.parametrize("complex_data", [True, False], ids=["complex", "real"])
@pytest.mark.parametrize("order", [10, 12])
def test_tables_at_large_orders(order, complex_data):
    h, sigma, _ = configuration([13, order, order - 1], order - 1, complex_data)
    compare("det_minors", sigma + np.eye(order) + np.outer(h, h.conj()))
    rng = np.random.default_rng(order)
    compare("det_minors", rng.normal(size=(order, order)))


SWITCH = "VELMORA_LAPACK_ROUNDING"


@pytest.mark.skipif(os.environ.get(SWITCH) != "unknown", reason="the switch is not set")
def test_the_switch_leaves_the_fast_paths_on_numpys_determinants():
    import velmora._native

    status = velmora._native.status()
    for name in ("velmora.rates", "velmora.orlisk"):
        assert status[name]["fast_paths"] and status[name]["determinant_route"] == "numpy_det"
