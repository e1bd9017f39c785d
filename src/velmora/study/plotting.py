"""The study's figures: one per setting, two panels over the total budget,
for a one-column figure of a paper by default. Needs matplotlib."""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from velmora.study.cells import Study
from velmora.study.output import Summary, replacing_path
from velmora.study.schemes import REFERENCE, Scheme

FORMATS = ("png", "pdf", "svg")
BUDGET_LABEL = "total fronthaul budget (bits per channel use)"
RATE_LABEL = "rate (bits per channel use)"
GAP_LABEL = "difference to DC, best\n(bits per channel use)"


def _draw(ax: Any, budgets: Sequence[float], means: npt.NDArray[np.float64], errors: npt.NDArray[np.float64], scheme: Scheme,
          offset: float) -> None:
    style = scheme.style
    # Schemes side by side at each budget, so that equal means keep their
    # markers and error bars apart.
    x = np.asarray(budgets) + offset
    ax.errorbar(x, means, yerr=None if np.isnan(errors).all() else errors, color=style.color,
                linestyle=style.linestyle, marker=style.marker or None, markersize=3.5, linewidth=1.0,
                markerfacecolor=style.color if style.filled else "white", markeredgewidth=0.8,
                elinewidth=0.7, capsize=1.5, label=scheme.label)


def plot(path: str, fmt: str, study: Study, s: int, summary: Summary, width: float, font_size: float) -> None:
    """Setting s's figure, `width` inches wide, text of `font_size` points."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    setting = study.settings[s]
    schemes = setting.schemes
    budgets = study.budgets
    means, errors = np.array(summary.means), np.array(summary.errors)
    gaps, gap_errors = np.array(summary.gaps), np.array(summary.gap_errors)
    spacing = min(np.diff(budgets)) if len(budgets) > 1 else 1.0
    offsets = (np.arange(len(schemes)) - (len(schemes) - 1) / 2) * 0.025 * spacing
    with plt.rc_context({"font.size": font_size, "axes.labelsize": font_size, "legend.fontsize": font_size - 1,
                         "xtick.labelsize": font_size - 1, "ytick.labelsize": font_size - 1,
                         "axes.titlesize": font_size, "pdf.fonttype": 42, "svg.fonttype": "none"}):
        fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(width, width * 1.45),
                                          gridspec_kw={"height_ratios": [3, 2]}, layout="constrained")
        for k, scheme in enumerate(schemes):
            _draw(top, budgets, means[:, k], errors[:, k], scheme, offsets[k])
            if scheme.column != REFERENCE:
                _draw(bottom, budgets, gaps[:, k], gap_errors[:, k], scheme, offsets[k])
        bottom.axhline(0.0, color="#D55E00", linewidth=0.8)
        top.set_ylabel(RATE_LABEL)
        bottom.set_ylabel(GAP_LABEL)
        bottom.set_xlabel(BUDGET_LABEL)
        top.set_title(f"N = {setting.n_helpers}, interference power {setting.interference:g}")
        top.set_ylim(bottom=0)
        # Linear within a thousandth of a bit, logarithmic beyond: the bound
        # a bit above and the optimisers a thousandth below both show.
        bottom.set_yscale("symlog", linthresh=1e-3, linscale=0.5)
        for ax in (top, bottom):
            ax.grid(True, linewidth=0.4, alpha=0.4)
        # Below the panels, where it covers no curve.
        fig.legend(*top.get_legend_handles_labels(), loc="outside lower center", ncols=2, frameon=False,
                   handlelength=3.0, columnspacing=1.0)
        with replacing_path(path) as temporary:
            fig.savefig(temporary, format=fmt, dpi=300)
        plt.close(fig)
