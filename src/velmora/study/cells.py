"""The cells of a study (one per setting, draw and budget) and their
evaluation, the same in every process, thread and cluster."""
from __future__ import annotations

import contextlib
import itertools
import warnings
from collections.abc import Callable, Generator, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np

from velmora.study.draws import Instance, draw_instance, draw_seeds
from velmora.study.interrupts import sigint_held
from velmora.study.schemes import Outcome, Scheme, scheme, schemes_for


@dataclass(frozen=True)
class Setting:
    """A number of helpers and an interference power (relative to the
    receivers' unit noise power): one figure of the study."""

    n_helpers: int
    interference: float

    @property
    def schemes(self) -> tuple[Scheme, ...]:
        return schemes_for(self.n_helpers)


Cell = tuple[Outcome, ...]  # one outcome per scheme of the setting, in table order


class CellTask(NamedTuple):
    instance: Instance
    d_max_bits: float
    columns: tuple[str, ...]


def evaluate(instance: Instance, d_max_bits: float, columns: Sequence[str]) -> Cell:
    """The outcomes of the schemes named by `columns` on one instance at one
    total budget."""
    from threadpoolctl import threadpool_limits

    # A multi-threaded BLAS rounds determinants differently, and the
    # optimisers' paths follow the last bits: one thread everywhere keeps the
    # results the same in every process, thread and cluster.
    with threadpool_limits(limits=1, user_api="blas"), warnings.catch_warnings():
        # The DC constraint is a complex64 value with zero imaginary part;
        # scipy's cast of it to real is expected.
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        return tuple(scheme(c).evaluate(instance, d_max_bits) for c in columns)


def evaluate_numbered(numbered: tuple[int, CellTask]) -> tuple[int, Cell]:
    index, task = numbered
    return index, evaluate(*task)


Results = Generator[tuple[int, Cell], None, None]
Runner = Callable[[Sequence[CellTask]], Results]


@dataclass
class Study:
    """The cells of a study: cells[s][i][j] is setting s, draw i at budget
    j, None until it has been evaluated. Draw i has the same seed in every
    setting."""

    settings: list[Setting]
    seeds: list[int]
    budgets: list[float]
    cells: list[list[list[Cell | None]]]

    @property
    def finished(self) -> int:
        return sum(c is not None for table in self.cells for row in table for c in row)

    @property
    def size(self) -> int:
        return len(self.settings) * len(self.seeds) * len(self.budgets)

    def places(self) -> list[tuple[int, int, int]]:
        """(setting, draw, budget) of every cell, in the order of the files."""
        return list(itertools.product(range(len(self.settings)), range(len(self.seeds)), range(len(self.budgets))))

    def complete(self, s: int) -> list[list[Cell]]:
        """Setting s's cells, every one of them evaluated."""
        missing = [(i, j) for i, row in enumerate(self.cells[s]) for j, c in enumerate(row) if c is None]
        if missing:
            raise RuntimeError(f"no result for (draw, budget) {missing}")
        return [[c for c in row if c is not None] for row in self.cells[s]]


def new_study(helpers: Sequence[int], interferences: Sequence[float], n_draws: int, budgets: Sequence[float],
              seed: int) -> Study:
    """Every number of helpers with every interference power, in that order."""
    settings = [Setting(n, float(p)) for n in helpers for p in interferences]
    return Study(settings, draw_seeds(n_draws, seed), [float(b) for b in budgets],
                 [[[None] * len(budgets) for _ in range(n_draws)] for _ in settings])


def instances(study: Study, s: int) -> list[Instance]:
    setting = study.settings[s]
    return [draw_instance(setting.n_helpers, seed, setting.interference) for seed in study.seeds]


def _close_whole(bar: Any) -> None:
    # Cut short by a Ctrl-C, the bar's last line would have no end, and the
    # line about the interruption would run on from it. A Ctrl-C that comes
    # before the hold is in place is acted on once the bar is closed (closing
    # a closed bar does nothing).
    try:
        with sigint_held():
            bar.close()
    except KeyboardInterrupt:
        with sigint_held():
            bar.close()
        raise


def run(study: Study, runner: Runner, progress: bool = False,
        on_complete: Callable[[], None] | None = None) -> None:
    """Fills the study's cells by `runner`. An interruption (KeyboardInterrupt)
    leaves the cells finished so far and stops the runner before it passes.
    `on_complete` is called once the last cell is in, before the runner
    winds down."""
    drawn = [instances(study, s) for s in range(len(study.settings))]
    places = study.places()
    tasks = [CellTask(drawn[s][i], study.budgets[j], tuple(sc.column for sc in study.settings[s].schemes))
             for s, i, j in places]
    with contextlib.closing(runner(tasks)) as results, contextlib.ExitStack() as stack:
        bar = None
        for index, cell in results:
            s, i, j = places[index]
            study.cells[s][i][j] = cell
            if progress and bar is None:
                # Only now: its monitor thread would otherwise be running when
                # a local pool forks its workers.
                from tqdm import tqdm

                bar = tqdm(total=len(tasks), desc="draws x budgets", unit="cell")
                stack.callback(_close_whole, bar)
            if bar is not None:
                bar.update()
            # What is left of the runner is winding down.
            if study.finished == study.size:
                break
        if on_complete is not None and study.finished == study.size:
            on_complete()
