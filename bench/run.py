"""Benchmarks: velmora against its numpy peer.

Every workload is timed for velmora's extension modules and for the peer,
testkit/reference.py (the same numpy sequence written in plain Python),
interleaved in one process; the table gives per-call medians and the ratio
peer / velmora. "forced numpy" is velmora with its modules' `np` bound to a
stand-in for numpy, which makes every function take its numpy path;
"peer/forced" compares it with the peer as it is, "same np" with the peer on
the same stand-in (the stand-in itself costs the peer 1-2 %, so this is
velmora's numpy path against the same Python code on the same objects).
Each timing is a loop of direct calls with the arguments in local variables,
as a user's sweep makes them, so the harness adds only the loop itself; each
side's loop makes the workload's calls, or more, so that it runs for at
least a millisecond: a shorter loop mostly times the first call after the
other side's work.

    python -m bench.run                  # full table
    python -m bench.run --quick          # every workload once (CI: the suite still runs)
    python -m bench.run --blas-threads 1 --json bench/results/run.json

The rows marked "[numpy det]" come from a second process whose modules
loaded with VELMORA_LAPACK_ROUNDING=unknown: the route of a machine whose
LAPACK the LU does not reproduce, where every determinant is numpy's own.

For opt_dc a second table gives the floor that scipy's own machinery sets:
one opt_dc run is recorded, the same optimize.minimize calls are replayed with
callbacks that answer from the record, and the median of velmora's opt_dc
times is divided by the median of the replay's, over interleaved rounds.
"""
import argparse
import contextlib
import dataclasses
import functools
import itertools
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
import types
import warnings

import numpy as np
from scipy import optimize

import testkit
import velmora.sundrel
from bench import results_file
from testkit.forced_numpy import numpy_code
from testkit.forms import ARRAY_FORMS, MATRIX_FORMS, NUMBER_FORMS, RATE_FORMS
from testkit.instances import configuration as seeded_configuration
from testkit.registry import EXTENSION, FUNCTION, REFERENCE


def configuration(n_helpers, seed=1):
    """An instance of n_helpers helpers (the tests' seeded draw, its own
    seeds for each size): complex Gaussian channels, a random positive
    semi-definite interference covariance, helper rates around 1.5 bits."""
    return seeded_configuration(seed + 100 * n_helpers, n_helpers)


@dataclasses.dataclass(frozen=True)
class Workload:
    """One timed call: the function (a registry name), the number of
    helpers (for det_minors the matrix's order), which argument takes a form
    of testkit.forms and which form, the fewest calls per timing, and whether it is
    measured again on numpy's own determinants."""

    function: str
    size: int
    argument: str = ""
    form: str = ""
    calls: int = 200
    numpy_det: bool = False

    @property
    def name(self):
        size = f"n={self.size}" if self.function == "det_minors" else f"N={self.size}"
        # A number's form does not say which argument it is.
        argument = self.argument if self.argument.startswith("d_") else ""
        return " ".join(filter(None, [self.function, size, argument, self.form]))


RATE_WORKLOAD_FORMS = ("list of floats", "list of np.float64", "int64 array", "float32 array", "column")
ARRAY_WORKLOAD_FORMS = ("complex64 channel", "float32 Sigma", "int64 identity Sigma")
BUDGET_FORMS = ("int", "np.float64", "np.int64")
LAMBDA_FORMS = ("np.int64", "np.float32")

WORKLOADS = (
    [Workload("rate_ga", n, numpy_det=n == 3) for n in (1, 3, 5)]
    + [Workload("rate_ga", 3, "v_bits", form) for form in RATE_WORKLOAD_FORMS]
    + [Workload("rate_ga", 3, "v_channel, nda_interf", form) for form in ARRAY_WORKLOAD_FORMS]
    + [Workload(function, 3, *(("d_bits", form) if form else ()))
       for function in ("rate_ub", "rate_bc") for form in ("",) + BUDGET_FORMS]
    + [Workload("det_minors", n, calls=max(1, 400 >> n), numpy_det=n == 6) for n in (4, 6, 8, 10, 12, 16)]
    + [Workload("det_minors", 4, "nda_m", "int64", calls=25)]
    + [Workload("orlisk_cts", n, calls=max(1, 200 >> n), numpy_det=n == 5) for n in (3, 5, 7, 9, 10, 12, 14)]
    + [Workload("orlisk_cts", 5, "v_ga_bits", form, calls=6) for form in RATE_WORKLOAD_FORMS]
    + [Workload("orlisk_cts", 5, "d_lambda", form, calls=6) for form in LAMBDA_FORMS]
    + [Workload("orlisk_cts", 5, "v_channel, nda_interf", form, calls=6) for form in ARRAY_WORKLOAD_FORMS]
    + [Workload("fn_dc_objective", 3)]
    + [Workload("opt_ga", n, calls=2) for n in (3, 5)]
    + [Workload("opt_dc", n, calls=1) for n in (2, 3, 5)]
)

SWITCH = "VELMORA_LAPACK_ROUNDING"


def fresh(make, count=5):
    """Arguments that change from call to call: orlisk_cts keeps the terms
    of its last tables for calls with the same channel, covariance and
    pre-compression rates, and each call here makes its own."""
    return itertools.cycle([make(1.0 + k / 64) for k in range(count)])


def prepare(workload):
    """The workload's registry function and the endless iterator of its
    arguments."""
    function = FUNCTION[workload.function]
    rng = np.random.default_rng(workload.size)
    h, s, b = configuration(workload.size if workload.function != "det_minors" else workload.size - 1)
    if workload.argument == "v_channel, nda_interf":
        h, s = ARRAY_FORMS[workload.form](h, s, rng)
    if workload.function in ("rate_ub", "rate_bc"):
        d_bits = NUMBER_FORMS[workload.form] if workload.form else 2.0
        args = itertools.repeat((h, s, d_bits))
    elif workload.function == "rate_ga":
        v_bits = RATE_FORMS[workload.form](b, rng) if workload.argument == "v_bits" else b
        args = itertools.repeat((h, s, v_bits))
    elif workload.function == "det_minors":
        k = s + np.eye(workload.size) + np.outer(h, h.conj())
        args = itertools.repeat((MATRIX_FORMS[workload.form](k, rng) if workload.form else k,))
    elif workload.function == "orlisk_cts":
        d_lambda = NUMBER_FORMS[workload.form] if workload.argument == "d_lambda" else 0.1
        form = RATE_FORMS[workload.form] if workload.argument == "v_ga_bits" else RATE_FORMS["float64 array"]
        args = fresh(lambda scale: (h, s, b * 0.8, form(b * scale, rng), d_lambda))
    elif workload.function == "fn_dc_objective":
        args = itertools.repeat((h, s, np.concatenate([b * 0.8, b, [0.1]])))
    else:
        args = itertools.repeat((h, s, 4.0))
    return function, args


@functools.lru_cache(maxsize=None)
def timed_loop(arity):
    """A loop that calls its function with each drawn tuple's entries as
    positional arguments held in local variables: a user's own loop
    `for ...: rate_ga(h, Sigma, bits)`, with nothing of the harness in it
    but the loop and the unpacking of one tuple."""
    names = ", ".join(f"a{k}" for k in range(arity))
    source = (f"def loop(function, drawn, clock):\n"
              f"    start = clock()\n"
              f"    for {names}, in drawn:\n"
              f"        function({names})\n"
              f"    return clock() - start\n")
    namespace = {}
    exec(source, namespace)
    return namespace["loop"]


def time_per_call(function, args, implementation, calls):
    drawn = list(itertools.islice(args, calls))
    loop = timed_loop(len(drawn[0]))
    return loop(function.of(implementation), drawn, time.perf_counter) / calls


# A timing shorter than this is mostly the first call after the other side's
# work, whose code and data the caches have lost meanwhile: a sweep's calls
# follow one another, so each side's loop runs at least this long.
MIN_LOOP_SECONDS = 1e-3

# Each timed side: the implementation called and the one whose modules see
# the stand-in for numpy (None: numpy itself).
SIDES = {"velmora": (EXTENSION, None), "peer": (REFERENCE, None),
         "forced": (EXTENSION, EXTENSION), "peer_stand_in": (REFERENCE, REFERENCE)}


def time_side(function, args, side, calls):
    implementation, stand_in = SIDES[side]
    with numpy_code(stand_in.modules) if stand_in else contextlib.nullcontext():
        return time_per_call(function, args, implementation, calls)


def measure(call, calls, rounds, sized=True):
    """Median seconds per call of velmora, the peer, forced numpy and the peer
    on the same stand-in, interleaved; with `sized`, each side makes enough
    calls per timing to run MIN_LOOP_SECONDS, judged from one untimed loop."""
    function, args = call
    counts = {side: calls for side in SIDES}
    if sized:
        for side in SIDES:
            once = max(time_side(function, args, side, calls), 1e-9)  # a coarse clock may give 0
            counts[side] = max(calls, math.ceil(MIN_LOOP_SECONDS / once))
    samples = {side: [] for side in SIDES}
    for _ in range(rounds):
        for side in SIDES:
            samples[side].append(time_side(function, args, side, counts[side]))
    return {side: statistics.median(values) for side, values in samples.items()}


def replay_floor(n_helpers, rounds, d_max_bits=4.0):
    """Median seconds of velmora's opt_dc and of scipy alone doing the same
    minimisations (the floor), over interleaved rounds."""
    records = []

    def recording_minimize(fun, x0, **kwargs):
        answers = []

        def recorded(f):
            def wrapper(x):
                value = f(x)
                answers.append(value)
                return value
            return wrapper

        constraints = kwargs["constraints"]
        listed = constraints if isinstance(constraints, list) else [constraints]
        wrapped = [dict(c, fun=recorded(c["fun"])) for c in listed]
        kwargs = dict(kwargs, constraints=wrapped if isinstance(constraints, list) else wrapped[0])
        result = optimize.minimize(recorded(fun), x0, **kwargs)
        records.append((np.array(x0, copy=True), kwargs, answers))
        return result

    h, s, _ = configuration(n_helpers)
    saved = velmora.sundrel.optimize
    velmora.sundrel.optimize = types.SimpleNamespace(minimize=recording_minimize)
    try:
        velmora.sundrel.opt_dc(h, s, d_max_bits)
    finally:
        velmora.sundrel.optimize = saved

    def replay():
        for x0, kwargs, answers in records:
            feed = iter(answers)
            answer = lambda x: next(feed)  # noqa: E731
            constraints = kwargs["constraints"]
            if isinstance(constraints, list):
                constraints = [dict(c, fun=answer) for c in constraints]
            else:
                constraints = dict(constraints, fun=answer)
            optimize.minimize(answer, x0, **dict(kwargs, constraints=constraints))

    own, floor = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        velmora.sundrel.opt_dc(h, s, d_max_bits)
        own.append(time.perf_counter() - start)
        start = time.perf_counter()
        replay()
        floor.append(time.perf_counter() - start)
    return statistics.median(own), statistics.median(floor)


def format_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.0f} ns"


COLUMNS = ["workload", "velmora (us)", "peer (us)", "peer/velmora", "forced numpy (us)", "peer/forced",
           "same np"]
FLOOR_COLUMNS = ["workload", "opt_dc (ms)", "scipy floor (ms)", "opt_dc/floor"]
HEADER = (f"{'workload':<40} {'velmora':>10} {'peer':>10} {'peer/velmora':>13} "
          f"{'forced numpy':>13} {'peer/forced':>12} {'same np':>8}")


def row(name, t):
    """The table row of one workload's medians, printed as it is measured."""
    print(f"{name:<40} {format_time(t['velmora']):>10} {format_time(t['peer']):>10} "
          f"{t['peer'] / t['velmora']:>12.1f}x {format_time(t['forced']):>13} "
          f"{t['peer'] / t['forced']:>11.2f}x {t['peer_stand_in'] / t['forced']:>7.2f}x", flush=True)
    return [name] + [significant(value) for value in (
        t["velmora"] * 1e6, t["peer"] * 1e6, t["peer"] / t["velmora"], t["forced"] * 1e6,
        t["peer"] / t["forced"], t["peer_stand_in"] / t["forced"])]


def significant(value):
    """A measured value to the four digits a timing can claim."""
    return float(f"{value:.4g}")


def run(workloads, args, label=""):
    """The rows of `workloads` and, for opt_dc, the rows of the floor table."""
    rows, floor_rows = [], []
    for workload in workloads:
        slow = workload.function.startswith("opt_")
        calls, rounds = (1, 1) if args.quick else (workload.calls, 1 if slow else args.rounds)
        sized = not (args.quick or slow)
        rows.append(row(workload.name + label, measure(prepare(workload), calls, rounds, sized)))
        if workload.function == "opt_dc" and not args.quick:
            own, floor = replay_floor(workload.size, args.rounds)
            print(f"{'':<40} opt_dc {format_time(own)}, scipy floor {format_time(floor)}: "
                  f"velmora / floor = {own / floor:.2f}", flush=True)
            floor_rows.append([workload.name] + [significant(v) for v in (own * 1e3, floor * 1e3, own / floor)])
    return rows, floor_rows


def unknown_lapack_rows(args):
    """The rows of the workloads marked numpy_det from a process whose
    modules load with the switch set."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "rows.json")
        command = [sys.executable, "-m", "bench.run", "--unknown-lapack-rows", path, "--rounds", str(args.rounds)]
        command += ["--quick"] if args.quick else []
        command += ["--blas-threads", str(args.blas_threads)] if args.blas_threads else []
        subprocess.run(command, env=dict(os.environ, **{SWITCH: "unknown"}), check=True, cwd=testkit.ROOT)
        with open(path) as rows:
            return json.load(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="run every workload once, untimed")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds per workload")
    parser.add_argument("--only", default="", help="run workloads whose name contains this text")
    parser.add_argument("--blas-threads", type=int, default=0, help="limit BLAS to this many threads")
    parser.add_argument("--json", metavar="PATH", help="write the results file here")
    parser.add_argument("--unknown-lapack-rows", metavar="PATH", help=argparse.SUPPRESS)
    args = parser.parse_args()
    # scipy's cast of opt_dc's complex DC bound, as the study ignores it.
    warnings.simplefilter("ignore", np.exceptions.ComplexWarning)

    limit = contextlib.nullcontext()
    if args.blas_threads:
        from threadpoolctl import threadpool_limits

        limit = threadpool_limits(limits=args.blas_threads, user_api="blas")
    with limit:
        if args.unknown_lapack_rows:
            rows, _ = run([w for w in WORKLOADS if w.numpy_det], args, " [numpy det]")
            with open(args.unknown_lapack_rows, "w") as out:
                json.dump(rows, out)
            return
        print(HEADER)
        print("-" * len(HEADER))
        rows, floor_rows = run([w for w in WORKLOADS if args.only in w.name], args)
        if any(w.numpy_det and args.only in w.name for w in WORKLOADS):
            rows += unknown_lapack_rows(args)
        if args.json:
            tables = [results_file.table("velmora against its numpy peer", COLUMNS, rows,
                                   "Per-call medians over interleaved rounds; the peer is the same numpy "
                                   "sequence in plain Python; [numpy det]: numpy's own determinants.")]
            if floor_rows:
                tables.append(results_file.table("opt_dc against scipy's own floor", FLOOR_COLUMNS, floor_rows,
                                           "The same minimisations replayed with callbacks answering "
                                           "from a record."))
            results_file.write(args.json, results_file.command_line(), tables,
                               blas_threads=results_file.blas_threads())


if __name__ == "__main__":
    main()
