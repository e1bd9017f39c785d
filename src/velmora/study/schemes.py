"""The study's curves: one table entry per scheme, each giving its rate on
one configuration at one total budget and, for an optimiser, whether the
point it reports keeps to the budget and to every condition."""
from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

import velmora.optimal
import velmora.orlisk
import velmora.rates
import velmora.sundrel
from velmora.study.draws import Instance

SENT_TOLERANCE = 1e-9
"""A point keeps to its budget when the bits it sends exceed the budget by
no more than this (rounding of the sum)."""


SINGLE_TOLERANCE = 1e-6
"""How far above 0 a condition's single-precision amount (orlisk_cts) may
come out for a point that meets it exactly."""


class Outcome(NamedTuple):
    """The rate, in bits per channel use, of one scheme on one instance at
    one budget; for an optimisation scipy's (or velmora.optimal's) success
    flag, its iteration count (None where scipy gives none), the helper bits
    its point sends and whether that point keeps to the budget and to every
    condition."""

    rate: float
    success: bool | None = None
    nit: int | None = None
    sent: float | None = None
    kept: bool | None = None


def _within_budget(v_bits: npt.NDArray[Any], budget: float) -> bool:
    # A NaN fails both comparisons.
    return bool(float(np.sum(v_bits)) <= budget + SENT_TOLERANCE and float(np.min(v_bits)) >= -SENT_TOLERANCE)


def _upper_bound(instance: Instance, d_max_bits: float) -> Outcome:
    return Outcome(float(velmora.rates.rate_ub(instance.v_channel, instance.nda_interf, d_max_bits)))


def _broadcast(instance: Instance, d_max_bits: float) -> Outcome:
    return Outcome(float(velmora.rates.rate_bc(instance.v_channel, instance.nda_interf, d_max_bits)))


def _nit(result: Any) -> int | None:
    # scipy gives no iteration count when the bounds fix every variable (a
    # budget of 0).
    nit = result.get("nit")
    return None if nit is None else int(nit)


def _ga_optimum(instance: Instance, d_max_bits: float) -> Outcome:
    h, sigma = instance.v_channel, instance.nda_interf
    result = velmora.sundrel.opt_ga(h, sigma, d_max_bits)
    # The rate functions return numpy scalars, or the Python integer 0 where
    # a configuration fails its check: all valid rates.
    rate = float(velmora.sundrel.rate_opt_ga(h, sigma, result))
    return Outcome(rate, bool(result.success), _nit(result), float(np.sum(result.x)),
                   _within_budget(result.x, d_max_bits))


def _dc_optimum(instance: Instance, d_max_bits: float) -> Outcome:
    h, sigma = instance.v_channel, instance.nda_interf
    result = velmora.sundrel.opt_dc(h, sigma, d_max_bits)
    rate = float(velmora.sundrel.rate_opt_dc(h, sigma, result))
    # x holds the post-compression rates (the bits sent), the
    # pre-compression rates and the hull parameter; orlisk is the verdict
    # rate_dc itself asks.
    n = h.shape[0] - 1
    v_dc_bits, v_ga_bits, d_lambda = result.x[:n], result.x[n:2 * n], result.x[2 * n]
    kept = (_within_budget(v_dc_bits, d_max_bits) and bool(np.all(np.isfinite(result.x)))
            and bool(velmora.orlisk.orlisk(h, sigma, v_dc_bits, v_ga_bits, d_lambda)))
    return Outcome(rate, bool(result.success), _nit(result), float(np.sum(v_dc_bits)), kept)


def _ga_best(instance: Instance, d_max_bits: float) -> Outcome:
    result = velmora.optimal.best_ga(instance.v_channel, instance.nda_interf, d_max_bits)
    return Outcome(result.rate, result.success, result.nit, float(np.sum(result.v_bits)),
                   _within_budget(result.v_bits, d_max_bits))


def _dc_best(instance: Instance, d_max_bits: float) -> Outcome:
    result = velmora.optimal.best_dc(instance.v_channel, instance.nda_interf, d_max_bits)
    # max_residual is best_dc's own exact (double-precision) evaluation of
    # every condition at the point; orlisk_cts evaluates them again on its
    # own, in single precision, so a condition met with equality may come
    # out a few 1e-7 bits above: its amounts are held to SINGLE_TOLERANCE
    # (orlisk's verdict, which takes none, would call such a point broken).
    amounts = velmora.orlisk.orlisk_cts(instance.v_channel, instance.nda_interf, result.v_dc_bits,
                                        result.v_ga_bits, result.d_lambda)
    kept = (_within_budget(result.v_dc_bits, d_max_bits)
            and result.max_residual <= velmora.optimal.FEASIBILITY_TOLERANCE
            and bool(np.all(np.real(np.asarray(amounts)) <= SINGLE_TOLERANCE)))
    return Outcome(result.rate, result.success, result.nit, float(np.sum(result.v_dc_bits)), kept)


def binning_rate(instance: Instance, d_max_bits: float) -> float:
    """Compress-and-forward with Wyner-Ziv binning for one helper: the helper
    quantises Y1 as U1 = Y1 + Q, Q of variance D, and bins so that the
    budget R0 covers I(Y1; U1 | Y0) = log2(1 + Var(Y1 | Y0) / D). The rate is
    I(X; Y0, U1). With Sigma = 0 (unit noise) this is
    log2(1 + |h0|^2 + |h1|^2 / (1 + D)), D = (1 + |h1|^2 / (1 + |h0|^2)) / (2^R0 - 1)."""
    h, sigma = instance.v_channel, instance.nda_interf
    noise = sigma + np.eye(2)
    observed = np.outer(h, h.conj()) + noise
    if d_max_bits <= 0:  # nothing sent: the base station alone
        return math.log2(observed[0, 0].real / noise[0, 0].real)
    conditional_variance = (observed[1, 1] - abs(observed[0, 1]) ** 2 / observed[0, 0]).real
    distortion = np.diag([0.0, conditional_variance / (2.0**d_max_bits - 1)])
    return float(np.log2(np.linalg.det(observed + distortion).real / np.linalg.det(noise + distortion).real))


def _binning(instance: Instance, d_max_bits: float) -> Outcome:
    return Outcome(binning_rate(instance, d_max_bits))


@dataclass(frozen=True)
class Style:
    """How a curve is drawn: told apart by line style and marker as well as
    colour, so that it reads in greyscale."""

    color: str
    linestyle: Any
    marker: str
    filled: bool = True


@dataclass(frozen=True)
class Scheme:
    """One curve of the study. `column` names its rate in the CSV files;
    `optimiser` (if any) prefixes its success, iteration, bits-sent and
    check columns; `helpers`, if set, is the only number of helpers it
    applies to."""

    column: str
    label: str
    style: Style
    evaluate: Callable[[Instance, float], Outcome]
    optimiser: str | None = None
    helpers: int | None = None


# Colours of a palette that colour-blind readers tell apart (Okabe and Ito).
SCHEMES: tuple[Scheme, ...] = (
    Scheme("rate_ub", "upper bound", Style("#000000", "--", ""), _upper_bound),
    Scheme("rate_bc", "broadcast", Style("#E69F00", (0, (1, 1.5)), "s", filled=False), _broadcast),
    Scheme("rate_opt_ga", "GA (opt_ga)", Style("#56B4E9", "-.", "o", filled=False), _ga_optimum,
           optimiser="opt_ga"),
    Scheme("rate_opt_dc", "DC (opt_dc)", Style("#009E73", (0, (5, 1.5, 1, 1.5, 1, 1.5)), "^", filled=False),
           _dc_optimum, optimiser="opt_dc"),
    Scheme("rate_best_ga", "GA, best", Style("#0072B2", (0, (3, 1.5)), "D"), _ga_best, optimiser="best_ga"),
    Scheme("rate_best_dc", "DC, best", Style("#D55E00", "-", "v"), _dc_best, optimiser="best_dc"),
    Scheme("rate_binning", "CF with binning (closed form)", Style("#CC79A7", (0, (1, 1)), "x"), _binning,
           helpers=1),
)

REFERENCE = "rate_best_dc"
"""The scheme every other is compared with, draw by draw."""


def schemes_for(n_helpers: int) -> tuple[Scheme, ...]:
    return tuple(s for s in SCHEMES if s.helpers in (None, n_helpers))


def scheme(column: str) -> Scheme:
    return next(s for s in SCHEMES if s.column == column)
