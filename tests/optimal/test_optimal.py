"""velmora.optimal against theory and against the package's optimisers: the
closed form of one helper, the GA and DC optima of seeded draws with every
returned point checked by an evaluation of the entropy conditions written
here (the determinants of the compressed observations' covariance, in double
precision), and the errors for arguments that are not a configuration."""
import math
import re
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velmora.rates
import velmora.sundrel
from testkit.hostile_inputs import pool
from testkit.instances import configuration
from velmora import optimal


def condition_amounts(h, sigma, v_dc_bits, v_ga_bits, d_lambda):
    """For every non-empty set S of helpers in use (pre-compression rate above
    0.01 bits), I(Y_S; U_S | U_rest) less the bits S sends and d_lambda:
    the pre-compression rates of S, less the total correlation of U_S, less
    I(U_S; U_rest), from determinants of principal submatrices of the
    covariance of (Y_0, U_1, ..., U_N)."""
    in_use = np.concatenate([[True], np.asarray(v_ga_bits) > 0.01])
    h_u = h[in_use]
    noise = sigma[np.ix_(in_use, in_use)] + np.identity(h_u.size)
    signal = np.outer(h_u, h_u.conj())
    pre = np.concatenate([[np.inf], v_ga_bits])[in_use]
    post = np.concatenate([[np.inf], v_dc_bits])[in_use]
    cov = signal + noise + np.diag(np.real(np.diag(signal + noise)) / (2.0 ** pre - 1))
    everyone = list(range(h_u.size))

    def log_det(items):
        return math.log2(np.real(np.linalg.det(cov[np.ix_(items, items)])))

    amounts = []
    for n_set in range(1, 2 ** (h_u.size - 1)):
        members = [k for k in everyone[1:] if n_set >> (k - 1) & 1]
        rest = [k for k in everyone if k not in members]
        correlation = sum(log_det([k]) for k in members) - log_det(members)
        mutual = log_det(members) + log_det(rest) - log_det(everyone)
        need = sum(pre[members]) - correlation - mutual
        amounts.append(need - sum(post[members]) - d_lambda)
    return np.array(amounts)


def assert_feasible_dc(h, sigma, budget, result):
    assert np.all(result.v_dc_bits >= 0) and np.all(result.v_ga_bits >= 0)
    assert result.v_dc_bits.sum() <= budget + 1e-12
    assert 0 <= result.d_lambda <= budget
    amounts = condition_amounts(h, sigma, result.v_dc_bits, result.v_ga_bits, result.d_lambda)
    assert amounts.max(initial=0.0) <= optimal.FEASIBILITY_TOLERANCE
    assert result.max_residual <= optimal.FEASIBILITY_TOLERANCE
    # The rate is what the package's rate_ga gives the returned point.
    rate_ga = velmora.rates.rate_ga(h, sigma, result.v_ga_bits)
    assert result.rate == pytest.approx(rate_ga - result.d_lambda, rel=1e-12, abs=1e-12)


def closed_form(h0, h1, budget):
    """Compress-and-forward with binning, one helper, unit noise, Sigma = 0."""
    if budget == 0:
        return math.log2(1 + abs(h0) ** 2)
    distortion = (1 + abs(h1) ** 2 / (1 + abs(h0) ** 2)) / (2 ** budget - 1)
    return math.log2(1 + abs(h0) ** 2 + abs(h1) ** 2 / (1 + distortion))


class TestOneHelper:
    @pytest.mark.parametrize("h0, h1, budget", [
        (0.523, 3.695, 0.5),
        (1.0, 1.0, 1.0),
        (1.0, 1.0, 0.0),
        (0.3, 10.0, 2.0),            # a helper far stronger than the base station
        (0.05, 30.0, 4.0),
        (2.0, 0.1, 3.0),             # a helper that barely helps
        (1.0 + 1.0j, 0.5 - 2.0j, 1.5),
        (0.7, -1.3, 0.02),           # a budget just above the threshold of use
        (0.0, 2.0, 1.0),             # a base station that hears nothing
    ])
    def test_best_dc_is_the_closed_form(self, h0, h1, budget):
        h = np.array([h0, h1])
        sigma = np.zeros((2, 2))
        result = optimal.best_dc(h, sigma, budget)
        assert result.rate == pytest.approx(closed_form(h0, h1, budget), rel=1e-9, abs=1e-12)
        assert result.d_lambda == pytest.approx(0.0, abs=1e-12)
        assert_feasible_dc(h, sigma, budget, result)
        # Binning: the description is finer than what is sent.
        assert result.v_ga_bits[0] >= result.v_dc_bits[0]


# Each row costs an opt_dc run (about half a second): a few draws only.
DRAWS = [(2, 11, False, 2.0), (2, 12, True, 1.0), (3, 13, True, 2.5), (4, 14, False, 1.5), (5, 15, True, 2.0)]


# opt_dc hands scipy a complex64 constraint value.
@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("n_helpers, seed, complex_gains, budget", DRAWS)
def test_against_the_package_optimisers(n_helpers, seed, complex_gains, budget):
    h, sigma, _ = configuration(seed, n_helpers, complex_gains)
    ga = optimal.best_ga(h, sigma, budget)
    dc = optimal.best_dc(h, sigma, budget)
    assert ga.rate >= velmora.sundrel.rate_opt_ga(h, sigma, velmora.sundrel.opt_ga(h, sigma, budget)) - 1e-9
    opt_dc = velmora.sundrel.opt_dc(h, sigma, budget)
    # opt_dc takes scipy's answer as it comes, which can spend more than the
    # budget; rate_opt_dc checks the conditions only, in single precision.
    if opt_dc.x[:n_helpers].sum() <= budget + 1e-9:
        assert dc.rate >= velmora.sundrel.rate_opt_dc(h, sigma, opt_dc) - 1e-6
    assert dc.rate >= ga.rate - 1e-12
    upper = velmora.rates.rate_ub(h, sigma, budget)
    assert ga.rate <= upper + 1e-12 and dc.rate <= upper + 1e-12
    assert ga.success and dc.success
    assert_feasible_dc(h, sigma, budget, dc)
    assert np.all(ga.v_bits >= 0) and ga.v_bits.sum() <= budget + 1e-12
    assert ga.rate == pytest.approx(velmora.rates.rate_ga(h, sigma, ga.v_bits), rel=1e-12)


@pytest.mark.parametrize("n_helpers, seed, budget", [
    (3, 21, 0.0), (3, 22, 0.005), (6, 23, 3.0), (8, 24, 2.0), (3, 25, 256.0)])
def test_budgets_and_sizes_beyond_the_package_optimisers(n_helpers, seed, budget):
    """No budget to share (or too little to use), more helpers, the largest
    budget."""
    h, sigma, _ = configuration(seed, n_helpers)
    ga = optimal.best_ga(h, sigma, budget)
    dc = optimal.best_dc(h, sigma, budget)
    assert_feasible_dc(h, sigma, budget, dc)
    assert dc.rate >= ga.rate - 1e-12
    assert max(ga.rate, dc.rate) <= velmora.rates.rate_ub(h, sigma, budget) + 1e-12
    if budget <= 0.01:
        base = math.log2((1 + sigma[0, 0].real + abs(h[0]) ** 2) / (1 + sigma[0, 0].real))
        assert ga.rate == pytest.approx(base) and dc.rate == pytest.approx(base)


def test_helpers_that_carry_nothing():
    """A helper that hears no signal, with independent noise, gets no bits
    and changes nothing (a zero gradient throughout)."""
    h = np.array([1.0, 0.0, 2.0])
    sigma = np.diag([0.0, 1.0, 0.5])
    dc = optimal.best_dc(h, sigma, 1.0)
    assert_feasible_dc(h, sigma, 1.0, dc)
    alone = optimal.best_dc(h[[0, 2]], sigma[np.ix_([0, 2], [0, 2])], 1.0)
    assert dc.rate == pytest.approx(alone.rate, rel=1e-9)


def test_forms_of_the_same_configuration():
    """A column channel, and a real configuration passed as complex, give the
    same point; repeated calls give the same point."""
    h, sigma, _ = configuration(31, 3, complex_data=False)
    flat = optimal.best_dc(h, sigma, 1.5)
    column = optimal.best_dc(h[:, None], sigma, 1.5)
    as_complex = optimal.best_dc(h.astype(complex), sigma.astype(complex), 1.5)
    assert column.rate == flat.rate
    assert np.array_equal(column.v_ga_bits, flat.v_ga_bits)
    assert as_complex.rate == pytest.approx(flat.rate, rel=1e-12)
    again = optimal.best_dc(h, sigma, 1.5)
    assert again.rate == flat.rate and np.array_equal(again.v_dc_bits, flat.v_dc_bits)
    assert optimal.best_ga(h, sigma, np.float32(1.5)).rate == optimal.best_ga(h, sigma, 1.5).rate


H = np.array([1.0, 0.5, 0.3])
S = np.zeros((3, 3))


@pytest.mark.parametrize("function", ["best_ga", "best_dc"])
@pytest.mark.parametrize("arguments, error, message", [
    (([1.0, 0.5], np.zeros((2, 2)), 1.0), TypeError, "v_channel and nda_interf must be numpy arrays"),
    ((H, S.tolist(), 1.0), TypeError, "v_channel and nda_interf must be numpy arrays"),
    ((np.array(["a", "b"]), np.zeros((2, 2)), 1.0), TypeError,
     "v_channel and nda_interf must hold real or complex numbers"),
    ((H, S, "1"), TypeError, "d_max_bits must be a real number, got str"),
    ((H, S, True), TypeError, "d_max_bits must be a real number, got bool"),
    ((H, S, 1j), TypeError, "d_max_bits must be a real number, got complex"),
    ((np.array([1.0]), np.zeros((1, 1)), 1.0), ValueError,
     "v_channel must hold N+1 >= 2 gains (flat or a column), got shape (1,)"),
    ((np.ones((3, 2)), S, 1.0), ValueError,
     "v_channel must hold N+1 >= 2 gains (flat or a column), got shape (3, 2)"),
    ((H, np.zeros((2, 2)), 1.0), ValueError,
     "nda_interf must be 3 x 3 for 3 receivers, got shape (2, 2)"),
    ((H, np.zeros(9), 1.0), ValueError, "nda_interf must be 3 x 3 for 3 receivers, got shape (9,)"),
    ((np.array([1.0, np.nan, 0.3]), S, 1.0), ValueError, "v_channel and nda_interf must be finite"),
    ((H, np.full((3, 3), np.inf), 1.0), ValueError, "v_channel and nda_interf must be finite"),
    ((H, S, -0.5), ValueError, "d_max_bits must be between 0 and 256 bits, got -0.5"),
    ((H, S, float("nan")), ValueError, "d_max_bits must be between 0 and 256 bits, got nan"),
    ((H, S, float("inf")), ValueError, "d_max_bits must be between 0 and 256 bits, got inf"),
    ((H, S, 256.5), ValueError, "d_max_bits must be between 0 and 256 bits, got 256.5"),
    ((H, S, 10 ** 400), ValueError, "d_max_bits must be between 0 and 256 bits, got inf"),
    ((np.array([1e51, 1.0, 1.0]), S, 1.0), ValueError,
     "|h_k|^2 and the entries of nda_interf must be at most 1e+100"),
    ((H, np.diag([1.0, 2e100, 1.0]), 1.0), ValueError,
     "|h_k|^2 and the entries of nda_interf must be at most 1e+100"),
    ((H, np.triu(np.ones((3, 3))), 1.0), ValueError, "nda_interf must be Hermitian (a covariance matrix)"),
    ((H, np.array([[1, 1j, 0], [1j, 1, 0], [0, 0, 1]]), 1.0), ValueError,
     "nda_interf must be Hermitian (a covariance matrix)"),
    ((H, -np.identity(3) / 2, 1.0), ValueError,
     "nda_interf must be positive semidefinite (a covariance matrix)"),
])
def test_arguments_that_are_not_a_configuration(function, arguments, error, message):
    with pytest.raises(error, match="^" + re.escape(f"{function}: {message}") + "$"):
        getattr(optimal, function)(*arguments)


def test_too_many_helpers_for_the_conditions():
    n = optimal.MAX_DC_HELPERS + 1
    h, sigma = np.ones(n + 1), np.zeros((n + 1, n + 1))
    with pytest.raises(ValueError, match=re.escape(
            f"best_dc: at most {n - 1} helpers ({2 ** (n - 1) - 1} entropy conditions), got {n}")):
        optimal.best_dc(h, sigma, 1.0)
    # The GA optimum has no subsets to check.
    assert optimal.best_ga(h, sigma, 1.0).success


POOLS = {n: pool(n) for n in (2, 3, 4)}


@pytest.mark.parametrize("function", ["best_ga", "best_dc"])
@settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_any_arguments(function, data):
    """A result with a finite rate that keeps to the budget, or one of the
    two errors: no exception of numpy or scipy, no NaN."""
    candidates = POOLS[data.draw(st.sampled_from(sorted(POOLS)))]
    arguments = [data.draw(st.sampled_from(candidates)) for _ in range(3)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            result = getattr(optimal, function)(*arguments)
        except (TypeError, ValueError) as error:
            assert str(error).startswith(f"{function}: ")
            return
    assert math.isfinite(result.rate) and result.max_residual <= optimal.FEASIBILITY_TOLERANCE
