"""The best Gaussian-approximation and distributed-compression rates.

``best_ga`` and ``best_dc`` share a total budget of ``d_max_bits`` among the
helpers as ``velmora.sundrel``'s ``opt_ga`` and ``opt_dc`` do, but solve the
problems themselves, in double precision and with exact gradients:

- ``best_ga`` maximises the Gaussian-approximation rate (``rate_ga``) over
  helper rates >= 0 that sum to at most the budget.
- ``best_dc`` maximises the Gaussian-approximation rate of the
  pre-compression rates less the hull parameter, subject to the entropy
  condition of every non-empty set S of helpers in use,
  I(Y_S; U_S | U_rest) <= (post-compression bits of S) + hull parameter,
  where U_rest are the descriptions of the other helpers in use and the base
  station's own observation. The post-compression rates sum to at most the
  budget; they and the hull parameter lie in [0, budget]. The
  pre-compression rates are free of the budget (binning lets a helper
  describe its observation at a rate above what it sends), up to the cap
  ``2 * d_max_bits + I(Y_k; Y_other) + 1`` bits of helper k, which no point
  meeting the conditions reaches: the condition of {k} alone bounds the
  pre-compression rate by ``2 * d_max_bits + I(Y_k; Y_other)``.

A helper is in use, as in ``velmora.rates`` and ``velmora.orlisk``, when its
(pre-compression) rate exceeds ``velmora.rates.D_MIN_USEFUL_BITRATE`` (0.01
bits, as loaded); a helper at or below it contributes nothing, and its
conditions are not asked.

The model, for unit-power noise: with ``K0 = h h^H + Sigma + I``, the
observations' covariance, and ``M`` the covariance of the helpers'
observations given the base station's (the Schur complement of ``K0[0, 0]``),
a helper quantising at rate r_k adds noise of power ``d_k = P_k / (2^r_k - 1)``
(``P_k = K0[k, k]``). Written with ``a_k = 1 / d_k`` every quantity is a
log-determinant of the form ``f(T) = log2 det(I + M_T diag(a_T))`` over a set T
of helpers, smooth down to r_k = 0 (a_k = 0 leaves the helper out):

- the rate: ``log2(K0[0, 0] / N0[0, 0]) + f(all) - f'(all)``, with f' made
  from the noise covariance ``N0 = Sigma + I`` as f is from K0;
- the condition of S: ``I(Y_S; U_S | U_rest) = f(all) - f(all minus S)``.

Their gradients are traces of inverse-times-derivative:
``d f(T) / d a_k = [(I + M_T A_T)^-1 M_T]_kk / ln 2`` for k in T.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Union

import numpy as np
import numpy.typing as npt
from scipy import optimize

# The threshold of use is rate_ga's, as the package loads it.
from velmora.rates import D_MIN_USEFUL_BITRATE

__all__ = ["FEASIBILITY_TOLERANCE", "MAX_BUDGET_BITS", "MAX_DC_HELPERS", "MAX_POWER", "GAOptimum", "DCOptimum",
           "best_ga", "best_dc"]

MAX_DC_HELPERS = 12
"""``best_dc`` checks 2^N - 1 conditions at every step; beyond this many
helpers the tables outgrow what a call should take."""

MAX_BUDGET_BITS = 256.0
"""The largest budget: pre-compression rates of up to twice as many bits
keep 2^r within double precision."""

MAX_POWER = 1e100
"""The largest channel power and interference entry: products of two
covariance entries stay within double precision."""

FEASIBILITY_TOLERANCE = 1e-9
"""No returned point exceeds any condition or the budget by more than this
many bits."""

_Real = Union[int, float, np.floating[Any], np.integer[Any]]
FloatArray = npt.NDArray[np.float64]

_LN2 = math.log(2.0)
# The rate a helper is raised to when the optimum wants it just below the
# threshold of use: the smallest rate that counts, with room for rounding.
_RATE_IN_USE = D_MIN_USEFUL_BITRATE * (1.0 + 1e-9)
_GA_MAX_ITERATIONS = 100
# Newton stops at this relative first-order residual; a point within the
# looser one counts as optimal (its rate is then within about the square of
# it of the stationary value).
_GA_TOLERANCE = 1e-10
_GA_OPTIMALITY = 1e-7
_DC_MAX_ITERATIONS = 400
_DC_TOLERANCE = 1e-13
# Seeded perturbations of the GA start: three, or one above
# _DC_MANY_HELPERS helpers, where every solve costs more (on 70 seeded
# instances of 2 to 6 helpers, none found a better point than the GA start).
_DC_PERTURBED_STARTS = 3
_DC_MANY_HELPERS = 5
# The conditions each DC solve hands SLSQP at first: every helper's own, all
# helpers', and the smallest slacks at the start (this many per helper) among
# the sets that describe something; in each of the following rounds every
# condition the solution violates or meets with less than _DC_WATCH_SLACK
# bits to spare is added, and in the last all are handed over.
_DC_WATCHED_PER_HELPER = 3
_DC_WATCH_SLACK = 0.25
_DC_WATCH_ROUNDS = 6
# Fixed, so that every call with the same arguments returns the same point.
_START_SEED = 0x5EED18


@dataclass(frozen=True)
class GAOptimum:
    """The best Gaussian-approximation rate ``best_ga`` found.

    Attributes:
        rate: ``rate_ga`` of ``v_bits``, in bits.
        v_bits: the helpers' rates (N entries), each 0 or above
            ``D_MIN_USEFUL_BITRATE``.
        success: True when the start that gave the point converged.
        message: how the search ended.
        nit: Newton iterations over all starts.
        nfev: rate evaluations over all starts (gradients and line searches).
        max_residual: the largest constraint residual at ``v_bits``, in bits:
            the larger of ``sum(v_bits) - d_max_bits`` and ``-min(v_bits)``
            (at most 0 up to rounding).
    """

    rate: float
    v_bits: FloatArray
    success: bool
    message: str
    nit: int
    nfev: int
    max_residual: float


@dataclass(frozen=True)
class DCOptimum:
    """The best distributed-compression rate ``best_dc`` found.

    Attributes:
        rate: ``rate_ga`` of ``v_ga_bits`` less ``d_lambda``, in bits.
        v_dc_bits: the post-compression rates, the bits each helper sends
            (N entries).
        v_ga_bits: the pre-compression rates (N entries), each 0 or above
            ``D_MIN_USEFUL_BITRATE``; a helper at 0 sends 0 bits.
        d_lambda: the hull parameter.
        success: True when the local solve that gave the point converged.
        message: how the search ended.
        nit: iterations over all local solves (the GA start included).
        nfev: evaluations of the objective and conditions over all solves.
        max_residual: the largest constraint residual at the point, in bits:
            the largest of every condition's information less the bits of
            its set and ``d_lambda``, of ``sum(v_dc_bits) - d_max_bits`` and
            of the bound violations; at most ``FEASIBILITY_TOLERANCE``.
    """

    rate: float
    v_dc_bits: FloatArray
    v_ga_bits: FloatArray
    d_lambda: float
    success: bool
    message: str
    nit: int
    nfev: int
    max_residual: float


def _check_arguments(name: str, v_channel: Any, nda_interf: Any, d_max_bits: Any) -> tuple[
        npt.NDArray[Any], npt.NDArray[Any], float]:
    """The channel as a flat array, the covariance and the budget, or the
    error that says what is wrong with them."""
    if not isinstance(v_channel, np.ndarray) or not isinstance(nda_interf, np.ndarray):
        raise TypeError(f"{name}: v_channel and nda_interf must be numpy arrays")
    # Subclasses (masked arrays among them) count by their data alone.
    v_channel, nda_interf = np.asarray(v_channel), np.asarray(nda_interf)
    if v_channel.dtype.kind not in "biufc" or nda_interf.dtype.kind not in "biufc":
        raise TypeError(f"{name}: v_channel and nda_interf must hold real or complex numbers")
    if v_channel.ndim == 2 and v_channel.shape[1] == 1:
        v_channel = v_channel[:, 0]
    if v_channel.ndim != 1 or v_channel.shape[0] < 2:
        raise ValueError(
            f"{name}: v_channel must hold N+1 >= 2 gains (flat or a column), got shape {v_channel.shape}")
    n_recv = v_channel.shape[0]
    if nda_interf.shape != (n_recv, n_recv):
        raise ValueError(
            f"{name}: nda_interf must be {n_recv} x {n_recv} for {n_recv} receivers, got shape {nda_interf.shape}")
    if not (np.all(np.isfinite(v_channel)) and np.all(np.isfinite(nda_interf))):
        raise ValueError(f"{name}: v_channel and nda_interf must be finite")
    if isinstance(d_max_bits, (bool, np.bool_)) or not isinstance(d_max_bits, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name}: d_max_bits must be a real number, got {type(d_max_bits).__name__}")
    try:
        budget = float(d_max_bits)
    except OverflowError:  # an integer beyond every float
        budget = math.inf if d_max_bits > 0 else -math.inf
    if not (0.0 <= budget <= MAX_BUDGET_BITS):
        raise ValueError(f"{name}: d_max_bits must be between 0 and {MAX_BUDGET_BITS:g} bits, got {budget!r}")
    dtype = np.complex128 if np.iscomplexobj(v_channel) or np.iscomplexobj(nda_interf) else np.float64
    h = v_channel.astype(dtype)
    sigma = nda_interf.astype(dtype)
    scale = max(1.0, float(np.max(np.abs(sigma))))
    if max(scale, float(np.max(np.abs(h))) ** 2) > MAX_POWER:
        raise ValueError(f"{name}: |h_k|^2 and the entries of nda_interf must be at most {MAX_POWER:g}")
    if np.max(np.abs(sigma - sigma.conj().T)) > 1e-10 * scale:
        raise ValueError(f"{name}: nda_interf must be Hermitian (a covariance matrix)")
    sigma = (sigma + sigma.conj().T) / 2
    if np.min(np.linalg.eigvalsh(sigma)) < -1e-10 * scale:
        raise ValueError(f"{name}: nda_interf must be positive semidefinite (a covariance matrix)")
    return h, sigma, budget


class _Model:
    """The helpers' observations given the base station's, for the helpers
    of one set (the others are left out, exactly as at rate 0)."""

    def __init__(self, h: npt.NDArray[Any], sigma: npt.NDArray[Any]) -> None:
        noise = sigma + np.identity(h.shape[0])
        total = np.outer(h, h.conj()) + noise
        self.n_helpers = h.shape[0] - 1
        self.power: FloatArray = total.diagonal().real[1:].copy()
        self.base_rate = math.log2(total[0, 0].real / noise[0, 0].real)
        self.signal = self._given_base(total)
        self.noise = self._given_base(noise)
        self.total = total

    @staticmethod
    def _given_base(cov: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """Covariance of the helpers' entries given the base station's."""
        given: npt.NDArray[Any] = cov[1:, 1:] - np.outer(cov[1:, 0], cov[0, 1:]) / cov[0, 0].real
        hermitian: npt.NDArray[Any] = (given + given.conj().T) / 2
        return hermitian

    def inverse_distortion(self, v_bits: FloatArray) -> FloatArray:
        """a_k = (2^r_k - 1) / P_k, the inverse of the quantiser's noise power."""
        a: FloatArray = np.expm1(v_bits * _LN2) / self.power
        return a

    def slope(self, v_bits: FloatArray) -> FloatArray:
        """2^r_k / P_k: d a_k / d r_k over ln 2."""
        s: FloatArray = np.exp2(v_bits) / self.power
        return s

    def pre_rate_cap(self, budget: float) -> FloatArray:
        """The documented cap of each pre-compression rate: 2 budgets plus
        I(Y_k; Y_other) plus 1 bit."""
        _, logdet_all = np.linalg.slogdet(self.total)
        caps = np.empty(self.n_helpers)
        for k in range(self.n_helpers):
            others = np.delete(np.arange(self.n_helpers + 1), k + 1)
            _, logdet_others = np.linalg.slogdet(self.total[np.ix_(others, others)])
            caps[k] = (math.log(self.total[k + 1, k + 1].real) + logdet_others - logdet_all) / _LN2
        return 2.0 * budget + caps + 1.0


def _log_dets(cov_stack: npt.NDArray[Any], a: FloatArray, slope: FloatArray) -> tuple[FloatArray, FloatArray]:
    """f(T) = log2 det(I + M_T A_T) for a stack of masked covariances M_T
    (rows and columns outside T zero) and its gradient over the rates."""
    n = a.shape[-1]
    matrices = np.identity(n) + cov_stack * a[..., None, :]
    _, logdet = np.linalg.slogdet(matrices)
    inner = np.linalg.solve(matrices, cov_stack)
    diagonal = inner.diagonal(axis1=-2, axis2=-1).real
    return logdet / _LN2, diagonal * slope[..., None, :]


class _GARate:
    """The Gaussian-approximation rate, its gradient and Hessian over the
    helpers' rates, for a batch of rate vectors at once.

    With C = M^-1 + A, log det(I + M A) = log det M + log det C, and
    (I + M A)^-1 M = C^-1 =: X is Hermitian, so d f / d a_k = X_kk / ln 2 and
    d^2 f / d a_j d a_k = -|X_jk|^2 / ln 2: one inverse per covariance."""

    def __init__(self, model: _Model) -> None:
        self.model = model
        # The signal's and the noise's covariance, side by side.
        covariances = np.stack([model.signal, model.noise])
        _, logdet = np.linalg.slogdet(covariances)
        self.inverses = np.linalg.inv(covariances)
        self.base_rate = model.base_rate + (logdet[0] - logdet[1]) / _LN2
        self.eye = np.identity(model.n_helpers)
        self.evaluations = 0

    def _matrices(self, v_bits: FloatArray) -> npt.NDArray[Any]:
        self.evaluations += v_bits.shape[0]
        a = self.model.inverse_distortion(v_bits)
        matrices: npt.NDArray[Any] = self.inverses + (self.eye * a[:, None, :])[:, None]
        return matrices

    def value(self, v_bits: FloatArray) -> FloatArray:
        _, logdet = np.linalg.slogdet(self._matrices(v_bits))
        rates: FloatArray = self.base_rate + (logdet[:, 0] - logdet[:, 1]) / _LN2
        return rates

    def derivatives(self, v_bits: FloatArray) -> tuple[FloatArray, FloatArray, FloatArray]:
        """Rates, gradients and Hessians of the batch."""
        matrices = self._matrices(v_bits)
        _, logdet = np.linalg.slogdet(matrices)
        inner = np.linalg.inv(matrices)
        diagonal = inner.diagonal(axis1=2, axis2=3).real
        slope = self.model.slope(v_bits)
        rate = self.base_rate + (logdet[:, 0] - logdet[:, 1]) / _LN2
        gradient = (diagonal[:, 0] - diagonal[:, 1]) * slope
        squares = inner.real ** 2 + inner.imag ** 2
        hessian = _LN2 * (self.eye * gradient[:, None, :]
                          - (squares[:, 0] - squares[:, 1]) * slope[:, :, None] * slope[:, None, :])
        return rate, gradient, hessian


def _project(points: FloatArray, lower: FloatArray, allowed: npt.NDArray[np.bool_], budget: float) -> FloatArray:
    """The nearest points of {r >= lower, sum r = budget} with the helpers not
    allowed at 0, row by row (the sorting projection onto a simplex)."""
    room = budget - np.where(allowed, lower, 0.0).sum(axis=1, keepdims=True)
    shifted = np.where(allowed, points - lower, -np.inf)
    ordered = -np.sort(-shifted, axis=1)
    finite_ordered = np.where(np.isfinite(ordered), ordered, 0.0)
    totals = np.cumsum(finite_ordered, axis=1) - room
    counts = np.arange(1, points.shape[1] + 1)
    positive = np.isfinite(ordered) & (ordered - totals / counts > 0)
    last = np.maximum(positive.shape[1] - 1 - np.argmax(positive[:, ::-1], axis=1), 0)
    threshold = np.take_along_axis(totals, last[:, None], axis=1) / (last[:, None] + 1)
    above = shifted - threshold
    # Rounding leaves crumbs of 1e-17 on rates that belong at their bound;
    # they go (which only lowers the sum).
    above[above <= 1e-13 * max(budget, 1.0)] = 0.0
    projected: FloatArray = np.where(allowed, above + lower, 0.0)
    return projected


def _kkt_step(curvature: FloatArray, gradient: FloatArray, free: npt.NDArray[np.bool_]) -> FloatArray:
    """The step d of the free rates (the others stay) that solves
    curvature d = gradient - mu with sum d = 0, for each row."""
    n = gradient.shape[1]
    system = np.zeros((gradient.shape[0], n + 1, n + 1))
    system[:, :n, :n] = curvature
    system[:, :n, n] = free
    system[:, n, :n] = free
    rhs = np.zeros((gradient.shape[0], n + 1, 1))
    rhs[:, :n, 0] = free * gradient
    with np.errstate(all="ignore"):
        try:
            solution = np.linalg.solve(system, rhs)
        except np.linalg.LinAlgError:
            return np.zeros_like(gradient)
    step: FloatArray = free * solution[:, :n, 0]
    return step


def _first_order(points: FloatArray, lower: FloatArray, allowed: npt.NDArray[np.bool_],
                 gradient: FloatArray) -> tuple[npt.NDArray[np.bool_], FloatArray]:
    """The rates free to move and how far the first-order conditions miss,
    relative to the multiplier: the gradient of every rate above its bound
    equals the multiplier, and no rate at its bound has a larger one."""
    inside = allowed & (points > lower)
    multiplier = (inside * gradient).sum(axis=1) / np.maximum(inside.sum(axis=1), 1)
    # A rate at its bound leaves it when its gradient beats the others'.
    free = allowed & (inside | (gradient > multiplier[:, None]))
    residual = np.max(free * np.abs(gradient - multiplier[:, None]), axis=1) / np.maximum(1.0, np.abs(multiplier))
    return free, residual


def _ascent_step(gradient: FloatArray, hessian: FloatArray, free: npt.NDArray[np.bool_],
                 budget: float) -> FloatArray:
    """Newton's step on the free rates with their sum held; where the rate
    is not concave, with the curvature shifted until it is (by Gershgorin's
    bound on its smallest eigenvalue), so that every step climbs."""
    eye = np.eye(gradient.shape[1])
    curvature = np.where(free[:, :, None] & free[:, None, :], -hessian, eye)
    step = _kkt_step(curvature, gradient, free)
    ascent = (gradient * step).sum(axis=1)
    bent = np.einsum("ij,ijk,ik->i", step, curvature, step)
    convex = ~(np.isfinite(ascent) & (ascent > 0) & (bent > 0))
    if convex.any():
        part = curvature[convex]
        diagonal = part.diagonal(axis1=1, axis2=2)
        lowest = diagonal - (np.abs(part).sum(axis=2) - np.abs(diagonal))
        shift = np.maximum(0.0, -np.min(lowest, axis=1)) + 1e-9 * np.max(np.abs(part), axis=(1, 2))
        step[convex] = _kkt_step(part + shift[:, None, None] * eye, gradient[convex], free[convex])
    # A system too close to singular for a step leaves its start where it
    # is, and no step is longer than a few budgets: the projection of one
    # far longer would lose the budget's bits to rounding.
    step[~np.isfinite(step).all(axis=1)] = 0.0
    longest = np.max(np.abs(step), axis=1)
    step *= (16 * budget / np.maximum(longest, 16 * budget))[:, None]
    return step


def _ga_newton(rate: _GARate, starts: FloatArray, lower: FloatArray, allowed: npt.NDArray[np.bool_],
               budget: float) -> tuple[FloatArray, FloatArray, npt.NDArray[np.bool_], int]:
    """Projected Newton ascent of the rate on {r >= lower, sum r = budget}
    (the rate never falls as a rate grows), for a batch of starts at once;
    helpers not allowed stay at 0.

    Returns the points, their rates, which met the first-order conditions
    and the iterations."""
    points = _project(starts, lower, allowed, budget)
    values, gradients, hessians = rate.derivatives(points)
    rows: npt.NDArray[np.intp] = np.arange(points.shape[0])
    iterations = 0
    while rows.size and iterations < _GA_MAX_ITERATIONS:
        iterations += 1
        x, low, ok = points[rows], lower[rows], allowed[rows]
        value, gradient, hessian = values[rows], gradients[rows], hessians[rows]
        free, residual = _first_order(x, low, ok, gradient)
        done = residual <= _GA_TOLERANCE
        if done.all():
            break
        step = _ascent_step(gradient, hessian, free, budget)
        # Backtracking along the projected path; the first trial's
        # derivatives serve the next iteration.
        candidate = x + step
        outside = np.flatnonzero((candidate < low).any(axis=1))
        if outside.size:
            candidate[outside] = _project(candidate[outside], low[outside], ok[outside], budget)
        trial = rate.derivatives(candidate)
        moved = (gradient * (candidate - x)).sum(axis=1)
        # Near the optimum the gain falls below the rate's rounding: a step
        # that loses no more than that is taken, and the next one converges.
        rounding = 1e-14 * np.maximum(1.0, np.abs(value))
        good = ~done & (moved > 0) & ((trial[0] - value >= 1e-4 * moved)
                                      | ((moved <= rounding) & (trial[0] >= value - rounding)))
        length = 1.0
        searching = ~done
        while True:
            points[rows[good]], values[rows[good]] = candidate[good], trial[0][good]
            gradients[rows[good]], hessians[rows[good]] = trial[1][good], trial[2][good]
            searching &= ~good
            # Steps below rounding size end the search from that start.
            tiny = searching & (np.max(np.abs(candidate - x), axis=1) <= 1e-15 * max(budget, 1.0))
            done |= tiny
            searching &= ~tiny
            if not searching.any() or length < 1e-12:
                done |= searching
                break
            length /= 2.0
            candidate = np.where(searching[:, None], _project(x + length * step, low, ok, budget), x)
            values_only = rate.value(candidate)
            moved = (gradient * (candidate - x)).sum(axis=1)
            good = searching & (values_only - value >= 1e-4 * moved) & (moved > 0)
            if good.any():
                trial = rate.derivatives(candidate)
        rows = rows[~done]
    optimal = _first_order(points, lower, allowed, gradients)[1] <= _GA_OPTIMALITY
    return points, values, optimal, iterations


def _in_use(v_bits: FloatArray) -> npt.NDArray[np.bool_]:
    in_use: npt.NDArray[np.bool_] = v_bits > D_MIN_USEFUL_BITRATE
    return in_use


def _ga_rate_of(h: npt.NDArray[Any], sigma: npt.NDArray[Any], v_bits: FloatArray) -> float:
    """rate_ga in double precision: the helpers in use only."""
    in_use = _in_use(v_bits)
    receivers = np.concatenate([[True], in_use])
    model = _Model(h[receivers], sigma[np.ix_(receivers, receivers)])
    if model.n_helpers == 0:
        return model.base_rate
    return float(_GARate(model).value(v_bits[in_use][None, :])[0])


def _ga_search(h: npt.NDArray[Any], sigma: npt.NDArray[Any], budget: float) -> GAOptimum:
    n = h.shape[0] - 1
    if budget <= D_MIN_USEFUL_BITRATE or n == 1:
        # Too little to put any helper in use (its bits would count for
        # nothing), or one helper that takes it all.
        v_bits = np.full(n, budget if budget > D_MIN_USEFUL_BITRATE else 0.0)
        return GAOptimum(_ga_rate_of(h, sigma, v_bits), v_bits, True, "the budget leaves no choice",
                         0, 1, float(v_bits.sum()) - budget)
    rate = _GARate(_Model(h, sigma))
    rng = np.random.default_rng(_START_SEED)
    # The equal split, every helper alone, and seeded points of the simplex.
    starts = np.concatenate([np.full((1, n), budget / n), budget * np.eye(n),
                             budget * rng.dirichlet(np.ones(n), size=2)])
    lower = np.zeros_like(starts)
    allowed = np.ones(starts.shape, dtype=bool)
    points, values, optimal, nit = _ga_newton(rate, starts, lower, allowed, budget)
    # A helper the smooth optimum puts at or below the threshold of use either
    # leaves (its bits go to the others) or is raised to the threshold.
    small = (points > 0) & ~_in_use(points)
    rows = np.flatnonzero(small.any(axis=1))
    if rows.size:
        dropped_allowed = ~small[rows]
        # Starts on the face: the budget shared in proportion to what each
        # held (and a little more, so that no share is 0) among the others,
        # or above the raised rates' bounds; rows with no helper left to
        # move are skipped.
        held = points[rows] + budget / n
        others = np.where(dropped_allowed, held, 0.0)
        dropped_start = others * (budget / np.maximum(others.sum(axis=1, keepdims=True), 1e-300))
        raised_lower = np.where(small[rows], _RATE_IN_USE, 0.0)
        raised_start = raised_lower + held * (
            (budget - raised_lower.sum(axis=1, keepdims=True)) / held.sum(axis=1, keepdims=True))
        more_starts = np.concatenate([dropped_start, raised_start])
        more_lower = np.concatenate([np.zeros_like(dropped_start), raised_lower])
        more_allowed = np.concatenate([dropped_allowed, np.ones_like(dropped_allowed)])
        keep = more_allowed.any(axis=1) & (more_lower.sum(axis=1) <= budget)
        more_points, _, more_optimal, more_nit = _ga_newton(
            rate, more_starts[keep], more_lower[keep], more_allowed[keep], budget)
        points = np.concatenate([points, more_points])
        optimal = np.concatenate([optimal, more_optimal])
        nit += more_nit
    # Judge every candidate as rate_ga does: helpers at or below the
    # threshold count for nothing (at rate 0 exactly the model leaves them
    # out), and their bits are given up.
    points = np.where(_in_use(points), np.minimum(points, budget), 0.0)
    totals = points.sum(axis=1)
    points *= np.where(totals > budget, budget / np.maximum(totals, budget), 1.0)[:, None]
    points = np.where(_in_use(points), points, 0.0)
    candidates = rate.value(points)
    best = int(np.argmax(candidates))
    v_bits = points[best]
    message = f"best of {len(candidates)} starts; " + (
        "the first-order conditions hold" if optimal[best] else "stopped before the first-order conditions held")
    residual = max(float(v_bits.sum()) - budget, float(-v_bits.min()))
    return GAOptimum(float(candidates[best]), v_bits, bool(optimal[best]), message, nit, rate.evaluations, residual)


def best_ga(v_channel: npt.NDArray[Any], nda_interf: npt.NDArray[Any], d_max_bits: _Real) -> GAOptimum:
    """The largest Gaussian-approximation rate for a total helper budget.

    Maximises ``rate_ga(v_channel, nda_interf, v_bits)`` over helper rates
    ``v_bits >= 0`` with ``sum(v_bits) <= d_max_bits``, by projected Newton
    ascent with the exact gradient and Hessian from the equal split, from
    every helper alone and from two seeded points, keeping the best.

    Args:
        v_channel: the N+1 channel gains, entry 0 the base station (flat or
            a column, real or complex).
        nda_interf: the (N+1) x (N+1) interference covariance (Hermitian,
            positive semidefinite).
        d_max_bits: the total budget, between 0 and ``MAX_BUDGET_BITS``.

    Returns:
        A ``GAOptimum``.

    Raises:
        TypeError: arguments of the wrong kind.
        ValueError: shapes that disagree, entries that are not finite or
            exceed ``MAX_POWER``, a budget outside [0, ``MAX_BUDGET_BITS``],
            or an interference that is not a covariance.
    """
    h, sigma, budget = _check_arguments("best_ga", v_channel, nda_interf, d_max_bits)
    return _ga_search(h, sigma, budget)


class _DCProblem:
    """Objective and conditions of one DC solve over the helpers of a model,
    on x = [v_dc_bits (n), v_ga_bits (n), d_lambda]."""

    def __init__(self, model: _Model, budget: float) -> None:
        self.model = model
        self.budget = budget
        n = model.n_helpers
        self.n = n
        subsets = np.arange(2 ** n)
        self.members: npt.NDArray[np.bool_] = (subsets[:, None] >> np.arange(n)) & 1 == 1
        both = self.members[:, :, None] & self.members[:, None, :]
        self.signal_stack = np.where(both, model.signal, 0.0)
        self.noise_full = model.noise[None]
        self.full = 2 ** n - 1
        # Condition S compares all helpers with those outside S.
        self.outside = self.full ^ subsets[1:]
        # The rows of the conditions of one helper alone.
        self.singletons = (1 << np.arange(n)) - 1
        self.evaluations = 0
        self._key = b""
        self._values: tuple[float, FloatArray, FloatArray, FloatArray, FloatArray] = (
            0.0, np.zeros(0), np.zeros(0), np.zeros((0, 0)), np.zeros(0))

    def evaluate(self, x: FloatArray) -> tuple[float, FloatArray, FloatArray, FloatArray, FloatArray]:
        """Rate (less d_lambda), its gradient, the condition slacks (>= 0 when
        met, the budget's last), their Jacobian and the conditions'
        information."""
        key = x.tobytes()
        if key == self._key:
            return self._values
        self.evaluations += 1
        n = self.n
        post, pre, hull = x[:n], x[n:2 * n], x[2 * n]
        a = self.model.inverse_distortion(pre)
        slope = self.model.slope(pre)
        f_signal, g_signal = _log_dets(self.signal_stack, a, slope)
        f_noise, g_noise = _log_dets(self.noise_full, a, slope)
        rate = self.model.base_rate + f_signal[self.full] - f_noise[0] - hull
        gradient = np.concatenate([np.zeros(n), g_signal[self.full] - g_noise[0], [-1.0]])
        members = self.members[1:]
        information = f_signal[self.full] - f_signal[self.outside]
        slack = np.append(members @ post + hull - information, self.budget - post.sum())
        jacobian = np.zeros((slack.shape[0], 2 * n + 1))
        jacobian[:-1, :n] = members
        jacobian[:-1, n:2 * n] = g_signal[self.outside] - g_signal[self.full]
        jacobian[:-1, 2 * n] = 1.0
        jacobian[-1, :n] = -1.0
        self._key = key
        self._values = (float(rate), gradient, slack, jacobian, information)
        return self._values

    def information(self, x: FloatArray) -> FloatArray:
        """I(Y_S; U_S | U_rest) of every condition at x."""
        return self.evaluate(x)[4]

    def solve(self, start: FloatArray, bounds: list[tuple[float, float]]) -> tuple[FloatArray, bool, str, int]:
        """SLSQP from `start` over the conditions that may bind (see
        _DC_WATCHED_PER_HELPER), solved again with every condition the
        solution violates added until it meets them all: SLSQP's steps cost
        more with every constraint, and most of the 2^n - 1 never bind."""
        lower, upper = [b[0] for b in bounds], [b[1] for b in bounds]
        slack = self.evaluate(start)[2]
        # Sets whose helpers all stay silent have slack 0 and cannot bind
        # before a member describes something: they wait for a violation.
        informative = np.append(self.information(start) > 1e-12, True)
        watched = np.zeros(slack.shape, dtype=bool)
        order = np.argsort(np.where(informative, slack, np.inf))
        watched[order[:_DC_WATCHED_PER_HELPER * self.n]] = True
        watched &= informative
        watched[self.singletons] = True
        watched[[-2, -1]] = True
        x, iterations = start, 0
        for round_ in range(_DC_WATCH_ROUNDS):
            if round_ == _DC_WATCH_ROUNDS - 1:
                watched[:] = True
            rows = np.flatnonzero(watched)
            result = optimize.minimize(
                lambda point: -self.evaluate(point)[0], x, jac=lambda point: -self.evaluate(point)[1],
                method="SLSQP", bounds=bounds,
                constraints=[{"type": "ineq", "fun": lambda point: self.evaluate(point)[2][rows],
                              "jac": lambda point: self.evaluate(point)[3][rows]}],
                options={"maxiter": _DC_MAX_ITERATIONS, "ftol": _DC_TOLERANCE})
            x = np.clip(np.asarray(result.x, dtype=float), lower, upper)
            iterations += int(result.nit)
            slack = self.evaluate(x)[2]
            missed = ~watched & (slack < 0)
            if not missed.any():
                break
            watched |= missed | ((slack < _DC_WATCH_SLACK) & np.append(self.information(x) > 1e-12, True))
        return x, bool(result.success), str(result.message), iterations


def _dc_conditions(h: npt.NDArray[Any], sigma: npt.NDArray[Any], budget: float, post: FloatArray,
                   pre: FloatArray, hull: float) -> tuple[float, float]:
    """Rate and largest residual of a configuration, judged as the package's
    functions judge it: helpers at or below the threshold take no part."""
    in_use = _in_use(pre)
    receivers = np.concatenate([[True], in_use])
    model = _Model(h[receivers], sigma[np.ix_(receivers, receivers)])
    bounds_residual = max(float(post.sum()) - budget, float(-post.min()), float(-pre.min()),
                          hull - budget, -hull, float(post.max()) - budget)
    if model.n_helpers == 0:
        return model.base_rate - hull, bounds_residual
    problem = _DCProblem(model, budget)
    rate, _, slack, _, _ = problem.evaluate(np.concatenate([post[in_use], pre[in_use], [hull]]))
    return rate, max(bounds_residual, float(-slack[:-1].min()))


def _dc_search(h: npt.NDArray[Any], sigma: npt.NDArray[Any], budget: float) -> DCOptimum:
    n = h.shape[0] - 1
    if n > MAX_DC_HELPERS:
        raise ValueError(
            f"best_dc: at most {MAX_DC_HELPERS} helpers ({2 ** MAX_DC_HELPERS - 1} entropy conditions), got {n}")
    ga = _ga_search(h, sigma, budget)
    nit, nfev = ga.nit, ga.nfev
    # The GA optimum sending what it describes meets every condition:
    # I(Y_S; U_S | U_rest) <= I(Y_S; U_S) <= sum of I(Y_k; U_k) over S.
    candidates: list[tuple[float, FloatArray, FloatArray, float, bool, str]] = [
        (ga.rate, ga.v_bits.copy(), ga.v_bits.copy(), 0.0, ga.success, "the GA optimum, sent as described")]
    if budget > 0.0:
        model = _Model(h, sigma)
        problem = _DCProblem(model, budget)
        caps = model.pre_rate_cap(budget)
        bounds = [(0.0, budget)] * n + [(0.0, float(c)) for c in caps] + [(0.0, budget)]
        rng = np.random.default_rng(_START_SEED)
        starts = [np.concatenate([ga.v_bits, ga.v_bits, [0.0]])]
        for _ in range(_DC_PERTURBED_STARTS if n <= _DC_MANY_HELPERS else 1):
            mix = rng.uniform(0.2, 0.8)
            post = (1 - mix) * ga.v_bits + mix * budget * rng.dirichlet(np.ones(n))
            pre = np.minimum(post + rng.uniform(0.0, 1.0 + budget / 2, n), caps)
            starts.append(np.concatenate([post, pre, [0.0]]))
        def consider(point: FloatArray, success: bool, message: str) -> float:
            """Adds the point, made exactly feasible, to the candidates."""
            repaired = _repaired(h, sigma, budget, point[:n], point[n:2 * n], float(point[2 * n]))
            if repaired is None:
                return -math.inf
            candidates.append((*repaired, success, message))
            return repaired[0]

        no_helper = np.zeros(n, dtype=bool)
        for start in starts:
            x, success, message, iterations = problem.solve(start, bounds)
            nit += iterations
            consider(x, success, message)
            small = (x[n:2 * n] > 0) & ~_in_use(x[n:2 * n])
            if not small.any():
                continue
            # Helpers the solution leaves just below the threshold of use:
            # solved again without them, and, if leaving them out lost rate,
            # with them raised to the threshold.
            fixed = np.concatenate([small, small, [False]])
            x_out, success, message, iterations = problem.solve(
                np.where(fixed, 0.0, x), [(0.0, 0.0) if f else b for f, b in zip(fixed, bounds)])
            nit += iterations
            if consider(x_out, success, message) >= problem.evaluate(x)[0] - 1e-12:
                continue
            raised = np.concatenate([no_helper, small, [False]])
            raised_bounds = [(_RATE_IN_USE, b[1]) if r else b for r, b in zip(raised, bounds)]
            x_in, success, message, iterations = problem.solve(np.where(raised, np.maximum(x, _RATE_IN_USE), x),
                                                               raised_bounds)
            nit += iterations
            consider(x_in, success, message)
        nfev += problem.evaluations
    best = max(candidates, key=lambda c: c[0])
    rate, post, pre, hull, success, message = best
    _, residual = _dc_conditions(h, sigma, budget, post, pre, hull)
    return DCOptimum(rate, post, pre, hull, success, f"best of {len(candidates)} points: {message}", nit, nfev,
                     residual)


def _repaired(h: npt.NDArray[Any], sigma: npt.NDArray[Any], budget: float, post: FloatArray, pre: FloatArray,
              hull: float) -> tuple[float, FloatArray, FloatArray, float] | None:
    """A solver's point made exactly feasible: helpers out of use send
    nothing, the budget is held, and what a condition still lacks is added
    to the hull parameter; None when that does not fit the budget."""
    in_use = _in_use(pre)
    pre = np.where(in_use, pre, 0.0)
    post = np.where(in_use, np.clip(post, 0.0, budget), 0.0)
    if post.sum() > budget:
        post *= budget / post.sum()
    hull = min(max(hull, 0.0), budget)
    for _ in range(3):
        rate, residual = _dc_conditions(h, sigma, budget, post, pre, hull)
        if residual <= 0.0:
            return rate, post, pre, hull
        if hull + residual > budget:
            return None
        hull += residual
    return (rate, post, pre, hull) if residual <= FEASIBILITY_TOLERANCE else None


def best_dc(v_channel: npt.NDArray[Any], nda_interf: npt.NDArray[Any], d_max_bits: _Real) -> DCOptimum:
    """The largest distributed-compression rate for a total helper budget.

    Maximises ``rate_ga`` of the pre-compression rates less the hull
    parameter subject to the entropy condition of every non-empty set of
    helpers in use, in double precision, with the post-compression rates
    summing to at most ``d_max_bits``, they and the hull parameter in
    ``[0, d_max_bits]`` and the pre-compression rates free of the budget (up
    to a cap that no point meeting the conditions reaches). SLSQP with exact
    gradients runs from the ``best_ga`` optimum (which meets every condition
    when each helper sends what it describes) and from seeded perturbations
    of it; the best point that meets every condition to within
    ``FEASIBILITY_TOLERANCE`` bits is returned, so the rate is never below
    ``best_ga``'s.

    Args:
        v_channel: the N+1 channel gains, entry 0 the base station (flat or
            a column, real or complex); N at most ``MAX_DC_HELPERS``.
        nda_interf: the (N+1) x (N+1) interference covariance (Hermitian,
            positive semidefinite).
        d_max_bits: the total budget, between 0 and ``MAX_BUDGET_BITS``.

    Returns:
        A ``DCOptimum``.

    Raises:
        TypeError: arguments of the wrong kind.
        ValueError: shapes that disagree, entries that are not finite or
            exceed ``MAX_POWER``, a budget outside [0, ``MAX_BUDGET_BITS``],
            an interference that is not a covariance, or more than
            ``MAX_DC_HELPERS`` helpers.
    """
    h, sigma, budget = _check_arguments("best_dc", v_channel, nda_interf, d_max_bits)
    return _dc_search(h, sigma, budget)
