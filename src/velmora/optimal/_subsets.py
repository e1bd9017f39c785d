"""The per-link solver: the entropy condition of every non-empty set S of
helpers, I(Y_S; U_S | U_rest) <= (bits S sends) + hull parameter, with each
helper's bits within its link's capacity and all within the total budget.
With capacities the 2^N conditions do not reduce to one, so SLSQP solves
over (v_dc_bits, v_ga_bits, d_lambda) with exact gradients (the
information f(T) = I(Y_T; U_T | Y_0) of every set T of helpers), from the best GA point within the capacities and
seeded perturbations of it; the rate, the log-determinants and their
gradients of all 2^N sets come from the native model. Each candidate is judged, and made exactly
feasible, by the native evaluation of every condition (no cancellation
between channel powers), so the returned point is sound however the
solver's own double-precision model rounds."""
from __future__ import annotations

import math
from typing import Any, Optional

import numpy as np
import numpy.typing as npt
from scipy import optimize

import velmora._optimal as _optimal
from velmora.optimal._arguments import ComplexArray, FloatArray
from velmora.optimal._results import DCOptimum, GAOptimum

FEASIBILITY_TOLERANCE = 1e-9
"""No returned point exceeds any condition, capacity or the budget by more
than this many bits."""

_LN2 = math.log(2.0)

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

def _pre_rate_caps(h: ComplexArray, sigma: ComplexArray, budget: float) -> FloatArray:
    """The cap of each pre-compression rate: 2 budgets plus I(Y_k; Y_other)
    plus 1 bit (the condition of {k} alone keeps every point meeting the
    conditions below 2 budgets plus I(Y_k; Y_other))."""
    total = np.outer(h, h.conj()) + sigma + np.identity(h.shape[0])
    _, logdet_all = np.linalg.slogdet(total)
    n = h.shape[0] - 1
    caps = np.empty(n)
    for k in range(n):
        others = np.delete(np.arange(n + 1), k + 1)
        _, logdet_others = np.linalg.slogdet(total[np.ix_(others, others)])
        caps[k] = (math.log(total[k + 1, k + 1].real) + logdet_others - logdet_all) / _LN2
    # Rounding at high SNR can leave the mutual information a little below 0.
    # (Named, because some numpy releases type the sum as Any.)
    capped: FloatArray = 2.0 * budget + np.maximum(caps, 0.0) + 1.0
    return capped


class _DCProblem:
    """Objective and conditions of one DC solve over the helpers of a model,
    on x = [v_dc_bits (n), v_ga_bits (n), d_lambda]."""

    def __init__(self, h: ComplexArray, sigma: ComplexArray, budget: float) -> None:
        self.h, self.sigma = h, sigma
        self.budget = budget
        n = h.shape[0] - 1
        self.n = n
        subsets = np.arange(2 ** n)
        self.members: npt.NDArray[np.bool_] = (subsets[:, None] >> np.arange(n)) & 1 == 1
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
        information, of the smooth model (no threshold of use)."""
        key = x.tobytes()
        if key == self._key:
            return self._values
        self.evaluations += 1
        n = self.n
        post, pre, hull = x[:n], x[n:2 * n], x[2 * n]
        rate, rate_gradient, described, described_gradient = _optimal.subset_derivatives(
            self.h, self.sigma, np.maximum(pre, 0.0))
        gradient = np.concatenate([np.zeros(n), rate_gradient, [-1.0]])
        members = self.members[1:]
        information = described[self.full] - described[self.outside]
        slack = np.append(members @ post + hull - information, self.budget - post.sum())
        jacobian = np.zeros((slack.shape[0], 2 * n + 1))
        jacobian[:-1, :n] = members
        jacobian[:-1, n:2 * n] = described_gradient[self.outside] - described_gradient[self.full]
        jacobian[:-1, 2 * n] = 1.0
        jacobian[-1, :n] = -1.0
        self._key = key
        self._values = (rate - hull, gradient, slack, jacobian, information)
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



def _judged(h: ComplexArray, sigma: ComplexArray, threshold: float, budget: float, capacities: FloatArray,
            post: FloatArray, pre: FloatArray, hull: float) -> tuple[float, float]:
    """Rate and largest residual of a configuration by the native evaluation:
    helpers at or below the threshold take no part (and send nothing)."""
    n = pre.shape[0]
    rate = float(_optimal.judge(h, sigma, pre, threshold)["rate"]) - hull
    information = _optimal.subset_conditions(h, sigma, pre, threshold)
    members = (np.arange(1, 2 ** n)[:, None] >> np.arange(n)) & 1
    residual = max(float(post.sum()) - budget, float(-post.min()), float(-pre.min()), hull - budget, -hull,
                   float(np.max(post - capacities)), float(np.max(information - members @ post - hull)))
    return rate, residual


def _repaired(h: ComplexArray, sigma: ComplexArray, threshold: float, budget: float, capacities: FloatArray,
              post: FloatArray, pre: FloatArray,
              hull: float) -> Optional[tuple[float, FloatArray, FloatArray, float, float]]:
    """A solver's point made exactly feasible: helpers out of use send
    nothing, the budget and capacities are held, and what a condition still
    lacks is added to the hull parameter; None when that does not fit the
    budget."""
    in_use = pre > threshold
    pre = np.where(in_use, pre, 0.0)
    post = np.where(in_use, np.clip(post, 0.0, capacities), 0.0)
    if post.sum() > budget:
        post *= budget / post.sum()
    hull = min(max(hull, 0.0), budget)
    for _ in range(3):
        rate, residual = _judged(h, sigma, threshold, budget, capacities, post, pre, hull)
        if residual <= 0.0:
            return rate, post, pre, hull, residual
        if hull + residual > budget:
            return None
        hull += residual
    return (rate, post, pre, hull, residual) if residual <= FEASIBILITY_TOLERANCE else None


def per_link_search(h: ComplexArray, sigma: ComplexArray, budget: float, capacities: FloatArray,
                    ga: GAOptimum, threshold: float) -> DCOptimum:
    """The best DC point whose helpers send within their capacities, from
    the best GA point within them (sent as described, it meets every
    condition)."""
    n = h.shape[0] - 1
    nit, nfev = ga.nit, ga.nfev
    candidates: list[tuple[float, FloatArray, FloatArray, float, float, bool, str]] = [
        (ga.rate, ga.v_bits.copy(), ga.v_bits.copy(), 0.0, ga.max_residual, ga.success,
         "the GA optimum, sent as described")]
    if budget > 0.0:
        problem = _DCProblem(h, sigma, budget)
        caps = _pre_rate_caps(h, sigma, budget)
        bounds = ([(0.0, min(budget, float(c))) for c in capacities] + [(0.0, float(c)) for c in caps]
                  + [(0.0, budget)])
        rng = np.random.default_rng(_START_SEED)
        starts = [np.concatenate([ga.v_bits, ga.v_bits, [0.0]])]
        for _ in range(_DC_PERTURBED_STARTS if n <= _DC_MANY_HELPERS else 1):
            mix = rng.uniform(0.2, 0.8)
            post = np.minimum((1 - mix) * ga.v_bits + mix * budget * rng.dirichlet(np.ones(n)), capacities)
            pre = np.minimum(post + rng.uniform(0.0, 1.0 + budget / 2, n), caps)
            starts.append(np.concatenate([post, pre, [0.0]]))

        def consider(point: FloatArray, success: bool, message: str) -> float:
            """Adds the point, made exactly feasible, to the candidates."""
            repaired = _repaired(h, sigma, threshold, budget, capacities, point[:n], point[n:2 * n],
                                 float(point[2 * n]))
            if repaired is None:
                return -math.inf
            candidates.append((*repaired, success, message))
            return repaired[0]

        for start in starts:
            x, success, message, iterations = problem.solve(start, bounds)
            nit += iterations
            consider(x, success, message)
            small = (x[n:2 * n] > 0) & (x[n:2 * n] <= threshold)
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
            in_use = threshold * (1.0 + 1e-9)
            raised = np.concatenate([np.zeros(n, dtype=bool), small, [False]])
            raised_bounds = [(in_use, b[1]) if r else b for r, b in zip(raised, bounds)]
            x_in, success, message, iterations = problem.solve(np.where(raised, np.maximum(x, in_use), x),
                                                               raised_bounds)
            nit += iterations
            consider(x_in, success, message)
        nfev += problem.evaluations
    rate, post, pre, hull, residual, success, message = max(candidates, key=lambda c: c[0])
    return DCOptimum(rate, post, pre, hull, success, f"best of {len(candidates)} points: {message}", nit, nfev,
                     residual, float(post.sum()), "every subset")
