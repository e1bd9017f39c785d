"""What the study writes: per-draw rows, averages, the checks' counts and
the figures' captions. Every file is written under a temporary name in its
own folder and then renamed over the old one, so that it is there whole or
not at all."""
from __future__ import annotations

import contextlib
import csv
import math
import os
from collections.abc import Iterator, Sequence
from typing import IO, NamedTuple

import numpy as np
import numpy.typing as npt

from velmora.study.cells import Study
from velmora.study.schemes import REFERENCE, SCHEMES, SENT_TOLERANCE, Scheme

OPTIMISER_FIELDS = ("success", "nit", "sent", "kept")


@contextlib.contextmanager
def replacing_path(path: str) -> Iterator[str]:
    """A temporary name beside `path` for a writer to write to; the file
    replaces `path` when the block ends without an exception and is removed
    when it does not."""
    temporary = os.path.join(os.path.dirname(os.path.abspath(path)),
                             f".{os.path.basename(path)}.{os.getpid()}.tmp")
    try:
        yield temporary
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temporary)
        raise


@contextlib.contextmanager
def replacing(path: str) -> Iterator[IO[str]]:
    """The same as a text stream."""
    with replacing_path(path) as temporary, open(temporary, "w", newline="") as stream:
        yield stream


def write_text(path: str, text: str) -> None:
    with replacing(path) as stream:
        stream.write(text)


class Summary(NamedTuple):
    """Per budget, for each scheme of the setting: the mean rate over the
    draws and its standard error, and the mean and standard error of the
    per-draw difference to the reference scheme. A budget at which some
    draw's point breaks its budget or a condition has NaN for that scheme:
    its rate is not one that configuration achieves. Standard errors of a
    single draw are NaN."""

    means: list[list[float]]
    errors: list[list[float]]
    gaps: list[list[float]]
    gap_errors: list[list[float]]


def _mean_and_error(values: npt.NDArray[np.float64]) -> tuple[list[float], list[float]]:
    n = values.shape[0]
    means = np.mean(values, axis=0).tolist()
    errors = (np.std(values, axis=0, ddof=1) / math.sqrt(n)).tolist() if n > 1 else [math.nan] * values.shape[1]
    return means, errors


def summarise(study: Study, s: int) -> Summary:
    """Setting s's means and standard errors per budget, summed in draw order."""
    table = study.complete(s)
    reference = [sc.column for sc in study.settings[s].schemes].index(REFERENCE)
    summary = Summary([], [], [], [])
    for j in range(len(study.budgets)):
        rates = np.array([[o.rate for o in row[j]] for row in table])
        broken = np.array([[o.kept is False for o in row[j]] for row in table]).any(axis=0)
        for values, means, errors in ((rates, summary.means, summary.errors),
                                      (rates - rates[:, [reference]], summary.gaps, summary.gap_errors)):
            mean, error = _mean_and_error(values)
            means.append(np.where(broken, math.nan, mean).tolist())
            errors.append(np.where(broken, math.nan, error).tolist())
    return summary


SETTING_COLUMNS = ["helpers", "interference"]


def draw_columns() -> list[str]:
    optimisers = [s.optimiser for s in SCHEMES if s.optimiser is not None]
    return (SETTING_COLUMNS + ["draw", "seed", "d_max_bits"] + [s.column for s in SCHEMES]
            + [f"{o}_{field}" for o in optimisers for field in OPTIMISER_FIELDS])


def summary_columns() -> list[str]:
    compared = [s.column for s in SCHEMES if s.column != REFERENCE]
    return (SETTING_COLUMNS + ["d_max_bits"] + [f"{c}{suffix}" for c in (s.column for s in SCHEMES)
                                                  for suffix in ("", "_se")]
            + [f"{c}_to_best_dc{suffix}" for c in compared for suffix in ("", "_se")])


def _by_column(schemes: Sequence[Scheme], values: Sequence[object]) -> dict[str, object]:
    return {s.column: v for s, v in zip(schemes, values)}


def write_draws_csv(path: str, study: Study) -> None:
    """One row per finished cell, in setting, draw and budget order; a scheme
    that does not apply to a setting has empty fields."""
    columns = draw_columns()
    with replacing(path) as stream:
        writer = csv.DictWriter(stream, columns, restval="")
        writer.writeheader()
        for s, i, j in study.places():
            cell = study.cells[s][i][j]
            if cell is None:
                continue
            setting = study.settings[s]
            row: dict[str, object] = {"helpers": setting.n_helpers, "interference": repr(setting.interference),
                                      "draw": i, "seed": study.seeds[i], "d_max_bits": repr(study.budgets[j])}
            for scheme, outcome in zip(setting.schemes, cell):
                row[scheme.column] = repr(outcome.rate)
                if scheme.optimiser is not None:
                    row.update({f"{scheme.optimiser}_success": outcome.success, f"{scheme.optimiser}_nit": outcome.nit,
                                f"{scheme.optimiser}_sent": repr(outcome.sent),
                                f"{scheme.optimiser}_kept": outcome.kept})
            writer.writerow({k: "" if v is None else v for k, v in row.items()})


def write_csv(path: str, study: Study, summaries: Sequence[Summary]) -> None:
    """Per setting and budget, each scheme's mean and standard error, then
    its difference to the reference's (best DC) rate, draw by draw."""
    with replacing(path) as stream:
        writer = csv.DictWriter(stream, summary_columns(), restval="")
        writer.writeheader()
        for setting, summary in zip(study.settings, summaries):
            schemes = setting.schemes
            for j, budget in enumerate(study.budgets):
                row: dict[str, object] = {"helpers": setting.n_helpers, "interference": repr(setting.interference),
                                          "d_max_bits": repr(budget)}
                for k, scheme in enumerate(schemes):
                    row[scheme.column] = repr(summary.means[j][k])
                    row[f"{scheme.column}_se"] = repr(summary.errors[j][k])
                    if scheme.column != REFERENCE:
                        row[f"{scheme.column}_to_best_dc"] = repr(summary.gaps[j][k])
                        row[f"{scheme.column}_to_best_dc_se"] = repr(summary.gap_errors[j][k])
                writer.writerow(row)


class Counts(NamedTuple):
    """Of one optimiser's finished optimisations: how many did not report
    success, how many points break their budget or a condition, and how
    many there were."""

    unsuccessful: int
    broken: int
    total: int


def optimiser_counts(study: Study) -> dict[str, Counts]:
    counts: dict[str, Counts] = {}
    for s, setting in enumerate(study.settings):
        for k, scheme in enumerate(setting.schemes):
            if scheme.optimiser is None:
                continue
            outcomes = [cell[k] for row in study.cells[s] for cell in row if cell is not None]
            before = counts.get(scheme.optimiser, Counts(0, 0, 0))
            counts[scheme.optimiser] = Counts(before.unsuccessful + sum(not o.success for o in outcomes),
                                              before.broken + sum(o.kept is False for o in outcomes),
                                              before.total + len(outcomes))
    return counts


def check_line(counts: dict[str, Counts]) -> str:
    """What the check of every reported point found."""
    checked = ", ".join(f"{name} {c.total - c.broken} of {c.total}" for name, c in counts.items())
    line = (f"points that keep to their budget (+{SENT_TOLERANCE:g} bits) and to every condition: {checked}")
    broken = [name for name, c in counts.items() if c.broken]
    if broken:
        line += f"; the means of {', '.join(broken)} at a budget with a point that does not are left out (NaN)"
    return line


def success_line(counts: dict[str, Counts]) -> str:
    return ("optimisations that did not report success: "
            + ", ".join(f"{name} {c.unsuccessful} of {c.total}" for name, c in counts.items())
            + " (opt_dc's last pass asks for a margin no point meets)")


def caption(study: Study, s: int, seed: int) -> str:
    """The figure's caption, written beside it."""
    setting = study.settings[s]
    n_draws = len(study.seeds)
    labels = "; ".join(f"{sc.label}" for sc in setting.schemes)
    spread = ("Error bars: one standard error of the mean over the draws."
              if n_draws > 1 else "One draw: no error bars.")
    return (
        f"Achievable rate against the total fronthaul budget of N = {setting.n_helpers} "
        f"helper{'s' if setting.n_helpers != 1 else ''}, averaged over {n_draws} random "
        f"configuration{'s' if n_draws != 1 else ''} (circularly symmetric complex Gaussian channel gains of unit "
        f"mean power; interference power {setting.interference:g} relative to the unit noise power at each "
        f"receiver; draw seeds spawned from the root seed {seed}). Rates and budgets in bits per "
        f"complex channel use. Top: mean rate of each scheme. Bottom: each scheme's rate less the best "
        f"distributed-compression rate (DC, best) of the same draw, averaged over the draws. {spread} "
        f"Schemes: {labels}. GA: Gaussian approximation (each helper quantises at the rate it sends); "
        f"DC: distributed compression (descriptions binned against each other and the base station's "
        f"observation); best: velmora.optimal's optimum, opt_ga/opt_dc: velmora.sundrel's optimisers.\n"
    )
