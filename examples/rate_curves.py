"""Average achievable rates against the helpers' total bit budget.

Draws random configurations (N helpers, circularly symmetric complex Gaussian
channel gains of unit mean power, a random positive semi-definite complex
interference covariance whose power is relative to the receivers' unit noise
power), and for each total budget computes the rate of every scheme in
SCHEMES: the upper bound, the broadcast rate, the optimised
Gaussian-approximation and distributed-compression rates of velmora.sundrel,
the best of each from velmora.optimal and, for one helper, the closed-form
rate of compress-and-forward with binning. Writes every
draw's rates to <out>_draws.csv, their means and standard errors to
<out>.csv, and a plot to <out>.png.

    python examples/rate_curves.py                      # local processes
    python examples/rate_curves.py --dask local         # a throw-away Dask cluster
    python examples/rate_curves.py --dask tcp://host:8786

Each draw has its own seed, spawned from --seed and written to the per-draw
CSV (draw_instance(N, seed) makes that draw again), and the means are taken
in draw order, so the numbers do not depend on where or in which order the
tasks ran. Ctrl-C stops the study at once and keeps the finished cells in the
per-draw CSV.
"""
from __future__ import annotations

import signal
import sys


def _stop_while_loading(signum: int, frame: object) -> None:
    print("interrupted while starting; nothing written", file=sys.stderr)
    sys.exit(130)


if __name__ == "__main__":
    # The libraries take a moment to load; main() installs its own handler.
    signal.signal(signal.SIGINT, _stop_while_loading)

import argparse
import contextlib
import csv
import logging
import math
import multiprocessing
import warnings
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
from threadpoolctl import threadpool_limits

import velmora.optimal
import velmora.rates
import velmora.sundrel


@dataclass(frozen=True)
class Instance:
    """One random configuration: channel vector and interference covariance."""

    v_channel: npt.NDArray[np.complex128]
    nda_interf: npt.NDArray[np.complex128]


class Outcome(NamedTuple):
    """The rate, in bits, of one scheme on one instance at one budget, and for
    an optimisation scipy's success flag, its iteration count (None where
    scipy gives none) and the helper bits its point sends."""

    rate: float
    success: bool | None = None
    nit: int | None = None
    sent: float | None = None


# --- The schemes: one table entry per curve ------------------------------------


def _upper_bound(instance: Instance, d_max_bits: float) -> Outcome:
    return Outcome(float(velmora.rates.rate_ub(instance.v_channel, instance.nda_interf, d_max_bits)))


def _broadcast(instance: Instance, d_max_bits: float) -> Outcome:
    return Outcome(float(velmora.rates.rate_bc(instance.v_channel, instance.nda_interf, d_max_bits)))


def _optimised(result: Any, rate: Any, sent: Any) -> Outcome:
    # The rate functions return numpy scalars, or the Python integer 0 where
    # a configuration fails its check: all valid rates. scipy gives no
    # iteration count when the bounds fix every variable (a budget of 0).
    nit = result.get("nit")
    return Outcome(float(rate), bool(result.success), None if nit is None else int(nit), float(np.sum(sent)))


def _ga_optimum(instance: Instance, d_max_bits: float) -> Outcome:
    h, sigma = instance.v_channel, instance.nda_interf
    result = velmora.sundrel.opt_ga(h, sigma, d_max_bits)
    return _optimised(result, velmora.sundrel.rate_opt_ga(h, sigma, result), result.x)


def _dc_optimum(instance: Instance, d_max_bits: float) -> Outcome:
    h, sigma = instance.v_channel, instance.nda_interf
    result = velmora.sundrel.opt_dc(h, sigma, d_max_bits)
    # x[0:N] are the post-compression rates, the bits sent.
    return _optimised(result, velmora.sundrel.rate_opt_dc(h, sigma, result), result.x[: h.shape[0] - 1])


def _ga_best(instance: Instance, d_max_bits: float) -> Outcome:
    result = velmora.optimal.best_ga(instance.v_channel, instance.nda_interf, d_max_bits)
    return Outcome(result.rate, result.success, result.nit, float(np.sum(result.v_bits)))


def _dc_best(instance: Instance, d_max_bits: float) -> Outcome:
    result = velmora.optimal.best_dc(instance.v_channel, instance.nda_interf, d_max_bits)
    return Outcome(result.rate, result.success, result.nit, float(np.sum(result.v_dc_bits)))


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
class Scheme:
    """One curve of the study. `column` names its rate in the CSV files;
    `optimiser` (if any) prefixes its success, iteration and bits-sent columns;
    `helpers`, if set, is the only number of helpers it applies to."""

    column: str
    label: str
    style: str
    evaluate: Callable[[Instance, float], Outcome]
    optimiser: str | None = None
    helpers: int | None = None


SCHEMES: tuple[Scheme, ...] = (
    Scheme("rate_ub", "upper bound", "k--", _upper_bound),
    Scheme("rate_bc", "broadcast", "s-", _broadcast),
    Scheme("rate_opt_ga", "Gaussian approximation (opt_ga)", "o-", _ga_optimum, optimiser="opt_ga"),
    Scheme("rate_opt_dc", "distributed compression (opt_dc)", "^:", _dc_optimum, optimiser="opt_dc"),
    Scheme("rate_best_ga", "GA, best", "C4o--", _ga_best, optimiser="best_ga"),
    Scheme("rate_best_dc", "DC, best", "C5^-", _dc_best, optimiser="best_dc"),
    Scheme("rate_binning", "compress-and-forward with binning (closed form)", "C3--", _binning, helpers=1),
)


def schemes_for(n_helpers: int) -> tuple[Scheme, ...]:
    return tuple(s for s in SCHEMES if s.helpers in (None, n_helpers))


def _scheme(column: str) -> Scheme:
    return next(s for s in SCHEMES if s.column == column)


# --- Draws and cells -------------------------------------------------------------


def _complex_gaussian(rng: np.random.Generator, shape: tuple[int, ...]) -> npt.NDArray[np.complex128]:
    """Unit-variance circularly symmetric complex Gaussian entries."""
    real = rng.standard_normal(shape)
    imag = rng.standard_normal(shape)
    z: npt.NDArray[np.complex128] = (real + 1j * imag) / np.sqrt(2.0)
    return z


def draw_seeds(n_draws: int, seed: int) -> list[int]:
    """Each draw's own seed, spawned from the root `seed`."""
    return [int(s.generate_state(1, np.uint64)[0]) for s in np.random.SeedSequence(seed).spawn(n_draws)]


def draw_instance(n_helpers: int, seed: int, interference: float = 1.0) -> Instance:
    """A configuration of `n_helpers` helpers; `interference` is the mean
    interference power at each receiver, relative to its unit noise power."""
    rng = np.random.default_rng(seed)
    n_recv = n_helpers + 1
    v_channel = _complex_gaussian(rng, (n_recv,))
    factor = _complex_gaussian(rng, (n_recv, n_recv))
    # A A^H / n has unit mean diagonal and is positive semi-definite.
    nda_interf = interference * (factor @ factor.conj().T) / n_recv
    return Instance(v_channel, nda_interf)


def draw_instances(n_helpers: int, n_draws: int, seed: int, interference: float = 1.0) -> list[Instance]:
    """`n_draws` instances, draw i from the i-th seed spawned from `seed`."""
    return [draw_instance(n_helpers, s, interference) for s in draw_seeds(n_draws, seed)]


Cell = tuple[Outcome, ...]  # one outcome per scheme, in the order asked for


class CellTask(NamedTuple):
    instance: Instance
    d_max_bits: float
    columns: tuple[str, ...]


def evaluate(instance: Instance, d_max_bits: float, columns: Sequence[str]) -> Cell:
    """The outcomes of the schemes named by `columns` on one instance at one
    total budget."""
    # A multi-threaded BLAS rounds determinants differently, and the
    # optimisers' paths follow the last bits: one thread everywhere keeps the
    # results the same in every process, thread and cluster.
    with threadpool_limits(limits=1, user_api="blas"), warnings.catch_warnings():
        # The DC constraint is a complex64 value with zero imaginary part;
        # scipy's cast of it to real is expected.
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        return tuple(_scheme(c).evaluate(instance, d_max_bits) for c in columns)


def _evaluate_numbered(numbered: tuple[int, CellTask]) -> tuple[int, Cell]:
    index, task = numbered
    return index, evaluate(*task)


# --- Runners: each yields (task index, cell) as cells complete -------------------

Results = Generator[tuple[int, Cell], None, None]
Runner = Callable[[Sequence[CellTask]], Results]


def _ignore_sigint() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@contextlib.contextmanager
def sigint_ignored() -> Iterator[None]:
    """Worker processes started inside inherit an ignored SIGINT (Python
    keeps it ignored at start-up), so a Ctrl-C reaches only this process,
    which stops them. A Ctrl-C while they start is lost."""
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def run_local(tasks: Sequence[CellTask], workers: int | None = None) -> Results:
    """Evaluates the tasks in local processes. The workers ignore SIGINT, so
    Ctrl-C reaches this process alone; closing the generator (as an
    interruption does) ends them at once."""
    pool = None
    try:
        with sigint_ignored():
            pool = multiprocessing.Pool(workers, initializer=_ignore_sigint)
        yield from pool.imap_unordered(_evaluate_numbered, enumerate(tasks))
        pool.close()
    finally:
        if pool is not None:
            pool.terminate()
            pool.join()


def run_dask(client: Any, tasks: Sequence[CellTask]) -> Results:
    """The same on a Dask cluster through `client` (a distributed.Client).
    Closing the generator cancels the tasks that have not finished; a task
    already running on a remote worker ends with its cell."""
    from distributed import as_completed

    # pure=False: equal arguments still make separate tasks, one per cell.
    futures = client.map(_evaluate_numbered, list(enumerate(tasks)), pure=False)
    try:
        for future in as_completed(futures):
            yield future.result()
    finally:
        client.cancel([f for f in futures if not f.done()])


# --- The study ----------------------------------------------------------------


@dataclass
class Study:
    """The cells of a study: cells[i][j] is draw i at budget j, None until
    it has been evaluated."""

    n_helpers: int
    seeds: list[int]
    budgets: list[float]
    schemes: tuple[Scheme, ...]
    cells: list[list[Cell | None]]

    @property
    def finished(self) -> int:
        return sum(c is not None for row in self.cells for c in row)

    @property
    def size(self) -> int:
        return len(self.seeds) * len(self.budgets)

    def complete(self) -> list[list[Cell]]:
        missing = [(i, j) for i, row in enumerate(self.cells) for j, c in enumerate(row) if c is None]
        if missing:
            raise RuntimeError(f"no result for (draw, budget) {missing}")
        return [[c for c in row if c is not None] for row in self.cells]


def new_study(n_helpers: int, n_draws: int, budgets: Sequence[float], seed: int) -> Study:
    return Study(n_helpers, draw_seeds(n_draws, seed), [float(b) for b in budgets], schemes_for(n_helpers),
                 [[None] * len(budgets) for _ in range(n_draws)])


def run(study: Study, runner: Runner, interference: float = 1.0, progress: bool = False) -> None:
    """Fills the study's cells by `runner`. An interruption (KeyboardInterrupt)
    leaves the cells finished so far and stops the runner before it passes."""
    columns = tuple(s.column for s in study.schemes)
    instances = [draw_instance(study.n_helpers, s, interference) for s in study.seeds]
    places = [(i, j) for i in range(len(instances)) for j in range(len(study.budgets))]
    tasks = [CellTask(instances[i], study.budgets[j], columns) for i, j in places]
    with contextlib.closing(runner(tasks)) as results:
        shown: Iterable[tuple[int, Cell]] = results
        with contextlib.ExitStack() as stack:
            if progress:
                from tqdm import tqdm

                shown = stack.enter_context(tqdm(results, total=len(tasks), desc="draws x budgets", unit="cell"))
            for index, cell in shown:
                i, j = places[index]
                study.cells[i][j] = cell


class Summary(NamedTuple):
    """Per budget: the mean of each scheme's rate over the draws and its
    standard error (NaN for a single draw)."""

    means: list[list[float]]
    errors: list[list[float]]


def summarise(study: Study) -> Summary:
    """Means and standard errors per budget, summed in draw order."""
    table = study.complete()
    means, errors = [], []
    for j in range(len(study.budgets)):
        rates = np.array([[outcome.rate for outcome in row[j]] for row in table])
        n = rates.shape[0]
        means.append(np.mean(rates, axis=0).tolist())
        errors.append((np.std(rates, axis=0, ddof=1) / math.sqrt(n)).tolist() if n > 1 else [math.nan] * rates.shape[1])
    return Summary(means, errors)


def draw_columns(schemes: Sequence[Scheme]) -> list[str]:
    optimisers = [s.optimiser for s in schemes if s.optimiser is not None]
    return (["draw", "seed", "d_max_bits"] + [s.column for s in schemes]
            + [f"{o}_{field}" for o in optimisers for field in ("success", "nit", "sent")])


def summary_columns(schemes: Sequence[Scheme]) -> list[str]:
    return ["d_max_bits"] + [f"{s.column}{suffix}" for s in schemes for suffix in ("", "_se")]


def write_draws_csv(path: str, study: Study) -> None:
    """One row per finished cell, in draw and budget order."""
    optimised = [k for k, s in enumerate(study.schemes) if s.optimiser is not None]
    with open(path, "w", newline="") as stream:
        writer = csv.writer(stream)
        writer.writerow(draw_columns(study.schemes))
        for i, (seed, row) in enumerate(zip(study.seeds, study.cells)):
            for budget, cell in zip(study.budgets, row):
                if cell is None:
                    continue
                flags = [field for k in optimised for field in (cell[k].success, cell[k].nit, repr(cell[k].sent))]
                writer.writerow([i, seed, repr(budget), *(repr(o.rate) for o in cell), *flags])


def write_csv(path: str, study: Study, summary: Summary) -> None:
    with open(path, "w", newline="") as stream:
        writer = csv.writer(stream)
        writer.writerow(summary_columns(study.schemes))
        for budget, means, errors in zip(study.budgets, summary.means, summary.errors):
            writer.writerow([repr(budget), *(repr(v) for pair in zip(means, errors) for v in pair)])


def read_csv(path: str) -> dict[str, list[float]]:
    """The columns that write_csv wrote, by name."""
    with open(path, newline="") as stream:
        rows = list(csv.DictReader(stream))
    return {name: [float(row[name]) for row in rows] for name in (rows[0] if rows else {})}


class Counts(NamedTuple):
    """Of one optimiser's finished optimisations: how many did not report
    success, how many send more bits than their budget, and how many there
    were."""

    unsuccessful: int
    over_budget: int
    total: int


# scipy's own default tolerance on a constraint.
BUDGET_SLACK = 1e-6


def optimiser_counts(study: Study) -> dict[str, Counts]:
    counts = {}
    for k, scheme in enumerate(study.schemes):
        if scheme.optimiser is not None:
            outcomes = [(cell[k], budget) for row in study.cells for budget, cell in zip(study.budgets, row)
                        if cell is not None]
            counts[scheme.optimiser] = Counts(
                sum(not o.success for o, _ in outcomes),
                sum(o.sent is not None and o.sent > budget + BUDGET_SLACK for o, budget in outcomes),
                len(outcomes))
    return counts


def plot(path: str, study: Study, summary: Summary, title: str, caption: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8.4, 4.4))
    for k, scheme in enumerate(study.schemes):
        means = np.array([m[k] for m in summary.means])
        errors = np.array([e[k] for e in summary.errors])
        (line,) = ax.plot(study.budgets, means, scheme.style, label=scheme.label, markersize=5)
        if not np.isnan(errors).all():
            ax.fill_between(study.budgets, means - errors, means + errors, color=line.get_color(), alpha=0.1,
                            linewidth=0)
    ax.set_xlabel("total helper budget d_max_bits (bits)")
    ax.set_ylabel("mean rate (bits)")
    ax.set_title(title)
    ax.set_xlim(left=0)
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    # Beside the axes, where it covers no curve.
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), fontsize="small", frameon=False)
    fig.text(0.01, 0.005, caption, fontsize="small", va="bottom", wrap=True)
    fig.tight_layout(rect=(0, 0.07, 1, 1))
    fig.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(fig)


# --- Command line ----------------------------------------------------------------

# Each DC optimisation checks every set of helpers some 10,000 times. From
# SLOW_HELPERS on, the check runs numpy code at about 24 ms a call for 9
# helpers, doubling with each helper (README, "How time grows with the number
# of helpers"); beyond MAX_HELPERS a cell would take weeks.
SLOW_HELPERS = 9
MAX_HELPERS = 20


def cell_time_estimate(n_helpers: int) -> str:
    """About how long one cell takes with this many helpers (SLOW_HELPERS or
    more), as measured on one core of the benchmark machine."""
    seconds = 1e4 * 24e-3 * 2.0 ** (n_helpers - SLOW_HELPERS)
    for unit, size in (("days", 86400), ("hours", 3600), ("minutes", 60)):
        if seconds >= 2 * size:
            return f"{seconds / size:.0f} {unit}"
    return f"{seconds:.0f} seconds"


def _checked(kind: type, test: Callable[[Any], bool], requirement: str) -> Callable[[str], Any]:
    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {requirement}, got {text!r}") from None
        if not test(value):
            raise argparse.ArgumentTypeError(f"expected {requirement}, got {text!r}")
        return value

    parse.__name__ = kind.__name__
    return parse


positive_int = _checked(int, lambda v: v >= 1, "an integer >= 1")
helper_count = _checked(int, lambda v: 1 <= v <= MAX_HELPERS, f"an integer from 1 to {MAX_HELPERS}")
nonnegative_int = _checked(int, lambda v: v >= 0, "an integer >= 0")
nonnegative_float = _checked(float, lambda v: math.isfinite(v) and v >= 0, "a finite number >= 0")


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--helpers", type=helper_count, default=2,
                        help=f"number of helpers N, 1 to {MAX_HELPERS} (default 2)")
    parser.add_argument("--draws", type=positive_int, default=4, help="random instances per budget (default 4)")
    parser.add_argument(
        "--budgets", type=nonnegative_float, nargs="+", default=[0.0, 1.0, 2.0, 3.0],
        help="total helper budgets in bits, finite and >= 0 (default 0 1 2 3)",
    )
    parser.add_argument("--seed", type=nonnegative_int, default=2024, help="root seed (default 2024)")
    parser.add_argument(
        "--interference", type=nonnegative_float, default=1.0,
        help="mean interference power per receiver, relative to the unit noise power (default 1)",
    )
    parser.add_argument("--workers", type=positive_int, default=None, help="local processes or Dask workers (default: one per core)")
    parser.add_argument(
        "--dask", metavar="ADDRESS", default=None, help="scheduler address of a Dask cluster, or 'local'"
    )
    parser.add_argument("--out", default="rate_curves", help="output path without extension (default rate_curves)")
    return parser.parse_args(argv)


def _run_on_dask(study: Study, args: argparse.Namespace) -> None:
    from distributed import Client, LocalCluster

    if args.dask != "local":
        with Client(args.dask) as client:
            run(study, lambda tasks: run_dask(client, tasks), args.interference, progress=True)
        return
    cluster = None
    try:
        # One thread per worker: each task holds the interpreter lock
        # throughout. Closing the cluster stops its worker processes, whose
        # warnings about the tasks cut short would only bury the one line
        # that says what happened.
        with sigint_ignored():
            # No dashboard; the scheduler's HTTP server on a free port rather
            # than a warning when 8787 is taken.
            cluster = LocalCluster(threads_per_worker=1, n_workers=args.workers, dashboard_address=None,
                                   scheduler_kwargs={"dashboard_address": ":0"}, silence_logs=logging.ERROR)
        with Client(cluster) as client:
            run(study, lambda tasks: run_dask(client, tasks), args.interference, progress=True)
    except KeyboardInterrupt:
        # The comms that the closing cluster cuts are reported at INFO level
        # by older distributed releases (2024.8 on Python 3.9), which also
        # put their log level back when the cluster closes.
        logging.disable(logging.WARNING)
        # A worker busy with a cell would answer the cluster's request to
        # close only when the cell is done: end the worker processes (this
        # process's children) first, telling their nannies (in this process)
        # not to start them again. Nothing the cluster logs on the way out
        # (closing it also restores the logging level that silence_logs
        # lowered) says more than the line about the interruption.
        logging.disable(logging.CRITICAL)
        for nanny in cluster.workers.values() if cluster is not None else ():
            nanny.close_gracefully(reason="interrupted")
        workers = multiprocessing.active_children()
        for worker in workers:
            worker.terminate()
        for worker in workers:
            worker.join(timeout=1)
        raise
    finally:
        if cluster is not None:
            cluster.close(timeout=2)


def _interrupt_once(signum: int, frame: Any) -> None:
    # Stopping the workers and writing the finished cells takes a moment; a
    # second Ctrl-C must not cut it short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


def _interrupted(study: Study, draws_path: str) -> int:
    done = study.finished
    if done == 0:
        print(f"interrupted before any of the {study.size} cells finished; nothing written", file=sys.stderr)
    else:
        write_draws_csv(draws_path, study)
        print(f"interrupted: {done} of {study.size} cells finished, written to {draws_path} "
              "(no averages, no plot)", file=sys.stderr)
    return 130


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    if args.helpers >= SLOW_HELPERS:
        print(f"note: with {args.helpers} helpers each DC optimisation checks all 2^{args.helpers} - 1 sets "
              f"of helpers some 10,000 times: about {cell_time_estimate(args.helpers)} per cell", file=sys.stderr)
    study = new_study(args.helpers, args.draws, args.budgets, args.seed)
    draws_path, summary_path, plot_path = args.out + "_draws.csv", args.out + ".csv", args.out + ".png"
    previous = signal.signal(signal.SIGINT, _interrupt_once)
    try:
        if args.dask is None:
            run(study, lambda tasks: run_local(tasks, args.workers), args.interference, progress=True)
        else:
            _run_on_dask(study, args)
    except KeyboardInterrupt:
        return _interrupted(study, draws_path)
    finally:
        signal.signal(signal.SIGINT, previous)
    summary = summarise(study)
    write_draws_csv(draws_path, study)
    write_csv(summary_path, study, summary)
    title = f"N = {args.helpers} helpers, interference power {args.interference:g}, {args.draws} draws (seed {args.seed})"
    caption = ("Interference power is relative to the unit noise power at each receiver. "
               + ("Bands: one standard error of the mean over the draws." if args.draws > 1 else "One draw: no error bands."))
    plot(plot_path, study, summary, title, caption)
    print(f"wrote {draws_path}, {summary_path} and {plot_path}")
    counts = optimiser_counts(study)
    over = [f"{name} {c.over_budget} of {c.total}" for name, c in counts.items() if c.over_budget]
    if over:
        # scipy's point is taken as it comes, and opt_dc does not check it.
        print("results that send more bits than their budget: " + ", ".join(over) + " (see README)")
    print("optimisations that did not report success: "
          + ", ".join(f"{name} {c.unsuccessful} of {c.total}" for name, c in counts.items())
          + " (opt_dc's last pass asks for a margin no point meets; see README)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
