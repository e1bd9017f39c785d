"""The fast paths against the numpy code: a call of a velmora function as it
comes, and the same call with the modules' `np` bound to a stand-in for
numpy, which makes every function take its numpy code. Both must give the
same object types, bits, warnings and errors."""
import numpy as np

from testkit import same
from testkit.forced_numpy import numpy_code
from testkit.registry import EXTENSION, FUNCTION


def outcome(function, args, **errstate):
    """What a call of `function` (a registry name or a function) gives under
    numpy's error settings `errstate` (same.outcome)."""
    if isinstance(function, str):
        function = FUNCTION[function].ours
    with np.errstate(**errstate):
        return same.outcome(function, *args)


def forced_outcome(function, args, **errstate):
    """The outcome of the same call on the numpy code."""
    with numpy_code(EXTENSION.modules):
        return outcome(function, args, **errstate)


def compare(function, *args, **errstate):
    """The call as it comes and on the numpy code give the same outcome."""
    same.assert_same_outcome(outcome(function, args, **errstate), forced_outcome(function, args, **errstate))


# Structured inputs: the values where a native computation that agrees with
# numpy on continuous data may still differ (determinants that are integers
# on a float rounding boundary, exact zeros and repeated entries, ratios of
# exactly 1, underflow in the noise of exact results).
RATE_POOL = (0.1, 0.5, 1.0, 1.5, 2.0, 2.5)
ERRSTATES = ({}, {"under": "raise"}, {"under": "warn"}, {"all": "raise"})


def structured_configuration(rng, n_helpers):
    """A channel, covariance and rates of one of several integer-valued or
    repetitive kinds, sometimes continuous."""
    n = n_helpers + 1
    kind = rng.integers(5)
    if kind == 0:  # small integers
        h = rng.integers(-5, 6, size=n).astype(float)
    elif kind == 1:  # Gaussian integers
        h = rng.integers(-5, 6, size=n) + 1j * rng.integers(-5, 6, size=n)
    elif kind == 2:  # repeated entries
        pool = rng.integers(-3, 4, size=2) + 1j * rng.integers(-3, 4, size=2)
        h = rng.choice(pool, size=n)
    elif kind == 3:  # continuous
        h = rng.normal(size=n) + 1j * rng.normal(size=n)
    else:  # Gaussian integers with zeros
        h = (rng.integers(-5, 6, size=n) + 1j * rng.integers(-5, 6, size=n)) * (rng.random(n) < 0.6)
    sigma_kind = rng.integers(5)
    if sigma_kind <= 1:
        sigma = np.zeros((n, n))
    elif sigma_kind == 2:  # integer positive semi-definite
        b = rng.integers(-2, 3, size=(n, 2))
        sigma = (b @ b.T).astype(float)
    elif sigma_kind == 3:  # all but cancelling the unit noise: nearly singular covariances
        eps = 10.0 ** -rng.integers(2, 12)
        a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
        sigma = -(1 - eps) * np.eye(n) + eps * (a @ a.conj().T) / n
    else:
        a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
        sigma = a @ a.conj().T / n
    if rng.random() < 0.7:
        ga = rng.choice(RATE_POOL, size=n_helpers)
        dc = rng.choice(RATE_POOL, size=n_helpers)
    else:
        ga = rng.uniform(0.2, 3.0, size=n_helpers)
        dc = ga * rng.uniform(0.3, 1.0, size=n_helpers)
    # d_lambda: a pool value, or one that puts an amount at a float.
    d_lambda = float(rng.choice([0.0, 0.1, 0.5, 1.0])) if rng.random() < 0.6 \
        else float(np.float32(rng.uniform(0, 1)))
    return h, sigma, dc, ga, d_lambda


def structured_calls(rng, n_helpers):
    """The calls of one structured configuration: the amounts, the verdict,
    the DC rate, the table of the covariance, rate_ga and rate_ub."""
    h, sigma, dc, ga, d_lambda = structured_configuration(rng, n_helpers)
    with np.errstate(all="ignore"):
        k = sigma + np.eye(h.size) + np.outer(h, h.conj())
    return [("orlisk_cts", (h, sigma, dc, ga, d_lambda)), ("orlisk", (h, sigma, dc, ga, d_lambda)),
            ("rate_dc", (h, sigma, dc, ga, d_lambda)), ("det_minors", (k,)),
            ("rate_ga", (h, sigma, ga)), ("rate_ub", (h, sigma, 2.0))]


def huge_gain_configuration(rng):
    """A channel of gains up to 1e150 (one of them real or purely imaginary)
    and a complex Sigma with no symmetry: pivots of the factorisation whose
    real part is 0 or negligible beside huge entries, which LAPACK builds
    scale each in their own way."""
    n = int(rng.integers(2, 10))
    gain = 10.0 ** rng.choice([10, 20, 30, 40, 60, 100, 150])
    h = (rng.normal(size=n) + 1j * rng.normal(size=n)) * gain
    h[rng.integers(n)] = gain * rng.choice([1, 1j, -1j])
    sigma = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    if rng.random() < 0.5:
        sigma = sigma * gain
    bits = rng.uniform(0.02, 3.0, size=n - 1)
    return h, sigma, bits


def signed_zero_matrix(rng, complex_data=True):
    """A matrix of a few values, many of them signed zeros, scaled to near
    the bottom of the double range (or not at all): determinants whose zero
    signs follow every step of the factorisation."""
    n = int(rng.integers(2, 7))
    scale = 10.0 ** rng.choice([-305, -301, -300, -200, -160, -154, 0])
    re = rng.choice([0.0, -0.0, 1.0, -1.0, 2.0, 0.5], size=(n, n)) * scale
    if rng.random() < 0.5:
        re = re * rng.uniform(0.5, 2.0, size=(n, n))
    if not complex_data:
        return re
    im = rng.choice([0.0, -0.0, 1.0, -1.0, 3.0], size=(n, n)) * scale
    im = np.where(rng.random((n, n)) < 0.5, np.copysign(0.0, -1.0 - im), im)
    return re + 1j * im
