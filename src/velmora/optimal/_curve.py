"""Rate curves over a budget grid and their time-sharing envelope."""
from __future__ import annotations

from typing import Any, Callable

import numpy as np
import numpy.typing as npt

from velmora.optimal._arguments import MAX_BUDGET_BITS, FloatArray, check_configuration
from velmora.optimal._results import RateCurve
from velmora.optimal._search import LinkBits, best_dc, best_ga

_SCHEMES: dict[str, Callable[..., Any]] = {"ga": best_ga, "dc": best_dc}


def upper_envelope(budgets: FloatArray, rates: FloatArray) -> tuple[FloatArray, npt.NDArray[np.intp],
                                                                    npt.NDArray[np.intp], FloatArray]:
    """The upper concave envelope of the points (budgets increasing): its
    values, and for each budget the two hull vertices around it and the
    time fraction at the upper one."""
    hull: list[int] = []
    for i in range(budgets.shape[0]):
        # Drop the last vertex while it lies on or below the chord to i.
        while len(hull) >= 2:
            a, b = hull[-2], hull[-1]
            cross = (budgets[b] - budgets[a]) * (rates[i] - rates[a]) - (rates[b] - rates[a]) * (budgets[i] - budgets[a])
            if cross < 0.0:
                break
            hull.pop()
        hull.append(i)
    vertices = np.array(hull, dtype=np.intp)
    upper = np.clip(np.searchsorted(budgets[vertices], budgets, side="left"), 1, max(len(hull) - 1, 1))
    high = vertices[np.minimum(upper, len(hull) - 1)]
    low = vertices[upper - 1] if len(hull) > 1 else vertices[np.zeros_like(upper)]
    span = budgets[high] - budgets[low]
    fraction = np.where(span > 0, (budgets - budgets[low]) / np.where(span > 0, span, 1.0), 0.0)
    envelope = (1.0 - fraction) * rates[low] + fraction * rates[high]
    # A point of the curve that is on the envelope (to rounding) is its own
    # operating point.
    own = rates >= envelope - 1e-13 * np.maximum(1.0, np.abs(rates))
    indices = np.arange(budgets.shape[0], dtype=np.intp)
    low, high = np.where(own, indices, low), np.where(own, indices, high)
    fraction = np.where(own, 0.0, fraction)
    envelope = np.where(own, np.maximum(rates, envelope), envelope)
    return envelope, low, high, fraction


def curve(h: npt.NDArray[Any], Sigma: npt.NDArray[Any], budgets: npt.ArrayLike, scheme: str = "dc", *,
          link_bits: LinkBits = None) -> RateCurve:
    """Best rates over a budget grid and their time-sharing envelope.

    Time-sharing between two operating points is achievable, so the best
    rate at a budget B is the upper concave envelope of the curve: where
    the curve is not concave (the GA curve, mostly), spending a fraction
    of the time at a larger budget and the rest at a smaller one reaches
    more.

    Parameters
    ----------
    h : ndarray, shape (N+1,) or (N+1, 1)
        The channel gains, entry 0 the base station.
    Sigma : ndarray, shape (N+1, N+1)
        The interference covariance.
    budgets : array_like of float, shape (K,)
        Total budgets in bits per complex channel use, strictly increasing,
        in ``[0, MAX_BUDGET_BITS]``.
    scheme : {"dc", "ga"}
        ``best_dc`` or ``best_ga`` at each budget.
    link_bits : array_like of float, shape (N,), optional
        Per-link capacities, passed to the solver with each budget.

    Returns
    -------
    RateCurve

    Raises
    ------
    ValueError
        An unknown scheme, budgets that are not a strictly increasing
        finite grid within range, and the solvers' own errors.

    Examples
    --------
    >>> import numpy as np
    >>> from velmora import optimal
    >>> h, Sigma = np.array([0.5, 5.0, 5.0, 5.0]), np.zeros((4, 4))
    >>> c = optimal.curve(h, Sigma, [0.0, 0.5, 1.0, 1.5, 2.0], scheme="ga")
    >>> print(c.rates.round(4))
    [0.3219 0.7155 1.1216 1.5324 1.9397]
    >>> print(c.envelope.round(4))
    [0.3219 0.7264 1.1308 1.5352 1.9397]
    >>> print(c.low, c.high, c.fraction)
    [0 0 0 0 4] [0 4 4 4 4] [0.   0.25 0.5  0.75 0.  ]
    """
    if scheme not in _SCHEMES:
        raise ValueError(f"curve: scheme must be 'dc' or 'ga', got {scheme!r}")
    check_configuration("curve", h, Sigma)
    grid = np.asarray(budgets)
    if grid.dtype.kind not in "biuf" or grid.ndim != 1 or grid.shape[0] < 1:
        raise ValueError("curve: budgets must be a flat sequence of real numbers")
    grid = grid.astype(np.float64)
    if not (np.all(np.isfinite(grid)) and np.all(np.diff(grid) > 0)
            and grid[0] >= 0.0 and grid[-1] <= MAX_BUDGET_BITS):
        raise ValueError(f"curve: budgets must increase strictly, between 0 and {MAX_BUDGET_BITS:g} bits")
    solve = _SCHEMES[scheme]
    rates = np.array([solve(h, Sigma, float(b), link_bits=link_bits).rate for b in grid])
    envelope, low, high, fraction = upper_envelope(grid, rates)
    return RateCurve(grid, rates, envelope, low, high, fraction)
