"""Average achievable rates against the helpers' total bit budget.

Draws random configurations (N helpers, circularly symmetric complex Gaussian
channel gains of unit mean power, a random positive semi-definite complex
interference covariance), and for each total budget computes the upper bound,
the broadcast rate and the optimised Gaussian-approximation and
distributed-compression rates. The rates are averaged over the draws and
written to a CSV file and a plot.

    python examples/rate_curves.py                      # local processes
    python examples/rate_curves.py --dask local         # a throw-away Dask cluster
    python examples/rate_curves.py --dask tcp://host:8786

Each draw has its own seed, spawned from --seed, and the averages are taken in
draw order, so the numbers do not depend on where or in which order the tasks
ran.
"""
from __future__ import annotations

import argparse
import csv
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import Future, ProcessPoolExecutor, as_completed
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
from threadpoolctl import threadpool_limits

import velmora.rates
import velmora.sundrel

COLUMNS = ("d_max_bits", "rate_ub", "rate_bc", "rate_opt_ga", "rate_opt_dc")
LABELS = {
    "rate_ub": "upper bound",
    "rate_bc": "broadcast",
    "rate_opt_ga": "Gaussian approximation (optimised)",
    "rate_opt_dc": "distributed compression (optimised)",
}


@dataclass(frozen=True)
class Instance:
    """One random configuration: channel vector and interference covariance."""

    v_channel: npt.NDArray[np.complex128]
    nda_interf: npt.NDArray[np.complex128]


class Rates(NamedTuple):
    """The four rates, in bits, of one instance at one budget."""

    rate_ub: float
    rate_bc: float
    rate_opt_ga: float
    rate_opt_dc: float


def _complex_gaussian(rng: np.random.Generator, shape: tuple[int, ...]) -> npt.NDArray[np.complex128]:
    """Unit-variance circularly symmetric complex Gaussian entries."""
    real = rng.standard_normal(shape)
    imag = rng.standard_normal(shape)
    z: npt.NDArray[np.complex128] = (real + 1j * imag) / np.sqrt(2.0)
    return z


def draw_instance(n_helpers: int, seed: np.random.SeedSequence, interference: float = 1.0) -> Instance:
    """A configuration of `n_helpers` helpers; `interference` is the mean
    interference power at each receiver (the noise power is 1)."""
    rng = np.random.default_rng(seed)
    n_recv = n_helpers + 1
    v_channel = _complex_gaussian(rng, (n_recv,))
    factor = _complex_gaussian(rng, (n_recv, n_recv))
    # A A^H / n has unit mean diagonal and is positive semi-definite.
    nda_interf = interference * (factor @ factor.conj().T) / n_recv
    return Instance(v_channel, nda_interf)


def draw_instances(n_helpers: int, n_draws: int, seed: int, interference: float = 1.0) -> list[Instance]:
    """`n_draws` instances, draw i from the i-th seed spawned from `seed`."""
    seeds = np.random.SeedSequence(seed).spawn(n_draws)
    return [draw_instance(n_helpers, s, interference) for s in seeds]


def evaluate(instance: Instance, d_max_bits: float) -> Rates:
    """The four rates of one instance at one total budget."""
    h, sigma = instance.v_channel, instance.nda_interf
    # A multi-threaded BLAS rounds determinants differently, and the
    # optimisers' paths follow the last bits: one thread everywhere keeps the
    # results the same in every process, thread and cluster.
    with threadpool_limits(limits=1, user_api="blas"), warnings.catch_warnings():
        # The DC constraint is a complex64 value with zero imaginary part;
        # scipy's cast of it to real is expected.
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        opt_ga = velmora.sundrel.opt_ga(h, sigma, d_max_bits)
        opt_dc = velmora.sundrel.opt_dc(h, sigma, d_max_bits)
        # The rate functions return numpy scalars, or the Python integer 0
        # where a rate clamps or a configuration fails its check: all valid.
        return Rates(
            rate_ub=float(velmora.rates.rate_ub(h, sigma, d_max_bits)),
            rate_bc=float(velmora.rates.rate_bc(h, sigma, d_max_bits)),
            rate_opt_ga=float(velmora.sundrel.rate_opt_ga(h, sigma, opt_ga)),
            rate_opt_dc=float(velmora.sundrel.rate_opt_dc(h, sigma, opt_dc)),
        )


Task = tuple[int, int]  # (draw index, budget index)
Runner = Callable[[Sequence[Instance], Sequence[float]], Iterator[tuple[Task, Rates]]]


def tasks(n_draws: int, n_budgets: int) -> list[Task]:
    return [(i, j) for i in range(n_draws) for j in range(n_budgets)]


def run_local(
    instances: Sequence[Instance], budgets: Sequence[float], workers: int | None = None
) -> Iterator[tuple[Task, Rates]]:
    """Evaluates every (draw, budget) pair in local processes, yielding each
    result as it completes."""
    with ProcessPoolExecutor(max_workers=workers) as pool:
        futures: dict[Future[Rates], Task] = {
            pool.submit(evaluate, instances[i], budgets[j]): (i, j) for i, j in tasks(len(instances), len(budgets))
        }
        for future in as_completed(futures):
            yield futures[future], future.result()


def run_dask(
    client: Any, instances: Sequence[Instance], budgets: Sequence[float]
) -> Iterator[tuple[Task, Rates]]:
    """The same on a Dask cluster through `client` (a distributed.Client)."""
    from distributed import as_completed as dask_as_completed

    futures = {}
    for i, j in tasks(len(instances), len(budgets)):
        # pure=False: equal arguments still make separate tasks, one per pair.
        futures[client.submit(evaluate, instances[i], budgets[j], pure=False)] = (i, j)
    for future in dask_as_completed(list(futures)):
        yield futures[future], future.result()


def collect(results: Iterable[tuple[Task, Rates]], n_draws: int, n_budgets: int) -> list[list[Rates]]:
    """Results arranged as [draw][budget], whatever order they came in."""
    table: list[list[Rates | None]] = [[None] * n_budgets for _ in range(n_draws)]
    for (i, j), rates in results:
        table[i][j] = rates
    missing = [(i, j) for i, j in tasks(n_draws, n_budgets) if table[i][j] is None]
    if missing:
        raise RuntimeError(f"no result for (draw, budget) {missing}")
    return [[r for r in row if r is not None] for row in table]


def average(table: Sequence[Sequence[Rates]]) -> list[Rates]:
    """Mean over the draws of each rate, per budget, summed in draw order."""
    n_budgets = len(table[0])
    return [Rates(*np.mean([row[j] for row in table], axis=0).tolist()) for j in range(n_budgets)]


def write_csv(path: str, budgets: Sequence[float], means: Sequence[Rates]) -> None:
    with open(path, "w", newline="") as stream:
        writer = csv.writer(stream)
        writer.writerow(COLUMNS)
        for budget, rates in zip(budgets, means):
            writer.writerow([repr(float(budget)), *(repr(r) for r in rates)])


def read_csv(path: str) -> tuple[list[float], list[Rates]]:
    """The budgets and mean rates that write_csv wrote."""
    with open(path, newline="") as stream:
        rows = list(csv.DictReader(stream))
    budgets = [float(row["d_max_bits"]) for row in rows]
    means = [Rates(*(float(row[name]) for name in Rates._fields)) for row in rows]
    return budgets, means


def plot(path: str, budgets: Sequence[float], means: Sequence[Rates], title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {"rate_ub": "k--", "rate_bc": "s-", "rate_opt_ga": "o-", "rate_opt_dc": "^:"}
    fig, ax = plt.subplots(figsize=(6.4, 4.4))
    for name in Rates._fields:
        ax.plot(budgets, [getattr(r, name) for r in means], styles[name], label=LABELS[name], markersize=5)
    ax.set_xlabel("total helper budget d_max_bits (bits)")
    ax.set_ylabel("mean rate (bits)")
    ax.set_title(title)
    ax.set_xlim(left=0)
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def study(
    n_helpers: int,
    n_draws: int,
    budgets: Sequence[float],
    seed: int,
    runner: Runner,
    interference: float = 1.0,
    progress: bool = False,
) -> list[Rates]:
    """Mean rates per budget over `n_draws` instances, evaluated by `runner`."""
    instances = draw_instances(n_helpers, n_draws, seed, interference)
    results: Iterable[tuple[Task, Rates]] = runner(instances, budgets)
    if progress:
        from tqdm import tqdm

        results = tqdm(results, total=n_draws * len(budgets), desc="instances x budgets", unit="task")
    return average(collect(results, n_draws, len(budgets)))


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--helpers", type=int, default=2, help="number of helpers N (default 2)")
    parser.add_argument("--draws", type=int, default=4, help="random instances per budget (default 4)")
    parser.add_argument(
        "--budgets", type=float, nargs="+", default=[0.0, 1.0, 2.0, 3.0], help="total helper budgets in bits (default 0 1 2 3)"
    )
    parser.add_argument("--seed", type=int, default=2024, help="root seed (default 2024)")
    parser.add_argument(
        "--interference", type=float, default=1.0, help="mean interference power per receiver (default 1)"
    )
    parser.add_argument("--workers", type=int, default=None, help="local processes (default: one per core)")
    parser.add_argument(
        "--dask", metavar="ADDRESS", default=None, help="scheduler address of a Dask cluster, or 'local'"
    )
    parser.add_argument("--out", default="rate_curves", help="output path without extension (default rate_curves)")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(argv)
    title = (
        f"N = {args.helpers} helpers, interference power {args.interference:g}, "
        f"mean of {args.draws} draws (seed {args.seed})"
    )
    if args.dask is None:

        def runner(instances: Sequence[Instance], budgets: Sequence[float]) -> Iterator[tuple[Task, Rates]]:
            return run_local(instances, budgets, args.workers)

        means = study(args.helpers, args.draws, args.budgets, args.seed, runner, args.interference, progress=True)
    else:
        from distributed import Client, LocalCluster

        # One thread per worker: each task holds the interpreter lock throughout.
        cluster = LocalCluster(threads_per_worker=1, n_workers=args.workers) if args.dask == "local" else None
        with Client(cluster if cluster is not None else args.dask) as client:
            means = study(
                args.helpers,
                args.draws,
                args.budgets,
                args.seed,
                lambda instances, budgets: run_dask(client, instances, budgets),
                args.interference,
                progress=True,
            )
        if cluster is not None:
            cluster.close()
    write_csv(args.out + ".csv", args.budgets, means)
    plot(args.out + ".png", args.budgets, means, title)
    print(f"wrote {args.out}.csv and {args.out}.png")


if __name__ == "__main__":
    main()
