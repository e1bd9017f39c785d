"""Benchmarks: velmora against its numpy peer.

Every workload is timed for velmora's extension modules and for the peer,
tests/reference.py (the same numpy sequence written in plain Python),
interleaved in one process; the table gives per-call medians and the ratio
peer / velmora. "forced numpy" is velmora with its modules' `np` bound to a
stand-in for numpy, which makes every function take its numpy path;
"peer/forced" compares it with the peer as it is, "same np" with the peer on
the same stand-in (the stand-in itself costs the peer 1-2 %, so this is
velmora's numpy path against the same Python code on the same objects).

    python bench/run.py            # full table
    python bench/run.py --quick    # every workload once (CI: the suite still runs)
    python bench/run.py --json bench/results/run.json

The rows marked "[numpy det]" come from a second process whose modules
loaded with VELMORA_LAPACK_ROUNDING=unknown: the route of a machine whose
LAPACK the LU does not reproduce, where every determinant is numpy's own.

For opt_dc the table also gives the floor that scipy's own machinery sets:
one opt_dc run is recorded, the same optimize.minimize calls are replayed with
callbacks that answer from the record, and the median of velmora's opt_dc
times is divided by the median of the replay's, over interleaved rounds.
"""
import argparse
import itertools
import json
import os
import statistics
import sys
import time
import types

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import reference  # noqa: E402
import results_file  # noqa: E402
import velmora.orlisk  # noqa: E402
import velmora.rates  # noqa: E402
from support import configuration as seeded_configuration  # noqa: E402

try:
    import velmora.sundrel
except ImportError:  # the optimisers are optional for the rate workloads
    velmora.sundrel = None


def configuration(n_helpers, seed=1):
    """An instance of n_helpers helpers (the tests' seeded draw, its own
    seeds for each size): complex Gaussian channels, a random positive
    semi-definite interference covariance, helper rates around 1.5 bits."""
    return seeded_configuration(seed + 100 * n_helpers, n_helpers)


def violation_amounts(modules, h, s, v_bits):
    return modules.orlisk.orlisk_cts(h, s, v_bits * 0.8, v_bits, 0.1)


# The forms researchers pass helper rates in, each made from float64 rates
# (rates with values of their own where a form holds only integers).
RATE_FORMS = {
    "ndarray": lambda b: b,
    "list": lambda b: [float(x) for x in b],
    "np scalars": lambda b: list(b),
    "int array": lambda b: np.rint(b).astype(np.int64),
    "float32": lambda b: b.astype(np.float32),
    "column": lambda b: b.reshape(-1, 1),
}

# Channel and covariance forms: each gives (h, Sigma) from the complex128 pair.
ARRAY_FORMS = {
    "complex64 h": lambda h, s: (h.astype(np.complex64), s),
    "float32 Sigma": lambda h, s: (h, s.real.astype(np.float32)),
    "int Sigma": lambda h, s: (h, np.eye(h.size, dtype=np.int64)),
}

BUDGET_FORMS = {"float": 2.0, "int": 2, "np.float64": np.float64(2.0), "np.int64": np.int64(2)}


def fresh_rates(b, form):
    """Rates that change from call to call, in the given form: orlisk_cts
    keeps the terms of its last tables for calls with the same channel,
    covariance and pre-compression rates, and each call here makes its own."""
    if form == "int array":
        variants = [np.roll(np.arange(1, b.size + 1), k) for k in range(5)]
    else:
        variants = [b * (1.0 + k / 64) for k in range(5)]
    return itertools.cycle([RATE_FORMS[form](v) for v in variants])


def workloads():
    """(name, function of the modules -> one call, calls per timing)."""
    out = []
    for n in (1, 3, 5):
        h, s, b = configuration(n)
        out.append((f"rate_ga N={n}", lambda m, h=h, s=s, b=b: m.rates.rate_ga(h, s, b), 200))
    h, s, b = configuration(3)
    for form, make in RATE_FORMS.items():
        if form != "ndarray":
            out.append((f"rate_ga N=3 {form}",
                        lambda m, h=h, s=s, v=make(b): m.rates.rate_ga(h, s, v), 200))
    for form, make in ARRAY_FORMS.items():
        fh, fs = make(h, s)
        out.append((f"rate_ga N=3 {form}", lambda m, fh=fh, fs=fs, b=b: m.rates.rate_ga(fh, fs, b), 200))
    for function in ("rate_ub", "rate_bc"):
        for form, d_bits in BUDGET_FORMS.items():
            name = f"{function} N=3" + ("" if form == "float" else f" {form}")
            out.append((name, lambda m, f=function, d=d_bits, h=h, s=s: getattr(m.rates, f)(h, s, d), 200))
    for n in (4, 6, 8, 10, 12, 16):
        h, s, _ = configuration(n - 1)
        k = s + np.eye(n) + np.outer(h, h.conj())
        out.append((f"det_minors n={n}", lambda m, k=k: m.orlisk.det_minors(k), max(1, 400 >> n)))
    h, s, _ = configuration(3)
    k = s + np.eye(4) + np.outer(h, h.conj())
    out.append(("det_minors n=4 int", lambda m, k=np.rint(k.real).astype(int): m.orlisk.det_minors(k), 25))
    for n in (3, 5, 7, 9, 10, 12, 14):
        h, s, b = configuration(n)
        rates = fresh_rates(b, "ndarray")
        out.append((f"orlisk_cts N={n}",
                    lambda m, h=h, s=s, rates=rates: violation_amounts(m, h, s, next(rates)),
                    max(1, 200 >> n)))
    h, s, b = configuration(5)
    for form in RATE_FORMS:
        if form != "ndarray":
            rates = fresh_rates(b, form)
            out.append((f"orlisk_cts N=5 {form}",
                        lambda m, rates=rates, h=h, s=s, b=b: m.orlisk.orlisk_cts(h, s, b * 0.8, next(rates), 0.1), 6))
    for form, d_lambda in (("np.int64", np.int64(0)), ("np.float32", np.float32(0.1))):
        rates = fresh_rates(b, "ndarray")
        out.append((f"orlisk_cts N=5 d_lambda {form}",
                    lambda m, rates=rates, d=d_lambda, h=h, s=s, b=b:
                    m.orlisk.orlisk_cts(h, s, b * 0.8, next(rates), d),
                    6))
    for form, make in ARRAY_FORMS.items():
        fh, fs = make(h, s)
        rates = fresh_rates(b, "ndarray")
        out.append((f"orlisk_cts N=5 {form}",
                    lambda m, fh=fh, fs=fs, rates=rates: violation_amounts(m, fh, fs, next(rates)), 6))
    if velmora.sundrel is not None:
        h, s, b = configuration(3)
        config = np.concatenate([b * 0.8, b, [0.1]])
        out.append(("fn_dc_objective N=3",
                    lambda m, h=h, s=s, c=config: m.sundrel.fn_dc_objective(h, s, c), 200))
        for n in (3, 5):
            h, s, _ = configuration(n)
            out.append((f"opt_ga N={n}", lambda m, h=h, s=s: m.sundrel.opt_ga(h, s, 4.0), 2))
        for n in (2, 3, 5):
            h, s, _ = configuration(n)
            out.append((f"opt_dc N={n}", lambda m, h=h, s=s: m.sundrel.opt_dc(h, s, 4.0), 1))
    return out


class Modules:
    def __init__(self, rates, orlisk, sundrel):
        self.rates, self.orlisk, self.sundrel = rates, orlisk, sundrel


VELMORA = Modules(velmora.rates, velmora.orlisk, velmora.sundrel)
PEER = Modules(reference.rates, reference.orlisk, reference.sundrel)


class StandInNumpy:
    """A set of modules with `np` bound to a stand-in module holding numpy's
    names. For velmora that forces the numpy path of every function."""

    def __init__(self, bundle):
        self.bundle = bundle

    def __enter__(self):
        stand_in = types.ModuleType("numpy_stand_in")
        stand_in.__dict__.update(vars(np))
        self.saved = []
        for module in (self.bundle.rates, self.bundle.orlisk, self.bundle.sundrel):
            if module is not None:
                self.saved.append((module, module.np))
                module.np = stand_in
        return self.bundle

    def __exit__(self, *exc):
        for module, saved in self.saved:
            module.np = saved


def time_per_call(call, modules, calls):
    start = time.perf_counter()
    for _ in range(calls):
        call(modules)
    return (time.perf_counter() - start) / calls


def measure(call, calls, rounds):
    """Median seconds per call of velmora, the peer, forced numpy and the peer
    on the same stand-in, interleaved."""
    samples = {"velmora": [], "peer": [], "forced": [], "peer_stand_in": []}
    for _ in range(rounds):
        samples["velmora"].append(time_per_call(call, VELMORA, calls))
        samples["peer"].append(time_per_call(call, PEER, calls))
        with StandInNumpy(VELMORA) as forced:
            samples["forced"].append(time_per_call(call, forced, calls))
        with StandInNumpy(PEER) as peer:
            samples["peer_stand_in"].append(time_per_call(call, peer, calls))
    return {key: statistics.median(values) for key, values in samples.items()}


def replay_floor(n_helpers, rounds, d_max_bits=4.0):
    """Median seconds of velmora's opt_dc and of scipy alone doing the same
    minimisations (the floor), over interleaved rounds."""
    from scipy import optimize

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
        records.append((np.array(x0, copy=True), kwargs, len(listed), answers))
        return result

    h, s, _ = configuration(n_helpers)
    shim = types.SimpleNamespace(minimize=recording_minimize)
    saved = velmora.sundrel.optimize
    velmora.sundrel.optimize = shim
    try:
        velmora.sundrel.opt_dc(h, s, d_max_bits)
    finally:
        velmora.sundrel.optimize = saved

    def replay():
        for x0, kwargs, n_constraints, answers in records:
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


# The workloads measured again on numpy's own determinants.
UNKNOWN_LAPACK_ROWS = ("rate_ga N=3", "det_minors n=6", "orlisk_cts N=5")
SWITCH = "VELMORA_LAPACK_ROUNDING"


def unknown_lapack_rows(args):
    """The UNKNOWN_LAPACK_ROWS from a process whose modules load with the
    switch set, as that process measured them."""
    import subprocess
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        rows_path = os.path.join(folder, "rows.json")
        command = [sys.executable, os.path.abspath(__file__), "--rows-only", "--rounds",
                   str(args.rounds), "--rows-json", rows_path] + (["--quick"] if args.quick else [])
        subprocess.run(command, env=dict(os.environ, **{SWITCH: "unknown"}), check=True)
        with open(rows_path) as handle:
            return json.load(handle)


def microseconds(seconds):
    return round(seconds * 1e6, 3)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="run every workload once, untimed")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds per workload")
    parser.add_argument("--only", default="", help="run workloads whose name contains this text")
    parser.add_argument("--json", metavar="PATH", help="also write the results as JSON")
    parser.add_argument("--rows-only", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--rows-json", help=argparse.SUPPRESS)
    args = parser.parse_args()
    rows, floors = [], []

    label = " [numpy det]" if os.environ.get(SWITCH) == "unknown" else ""
    header = (f"{'workload':<34} {'velmora':>10} {'peer':>10} {'peer/velmora':>13} "
              f"{'forced numpy':>13} {'peer/forced':>12} {'same np':>8}")
    if not args.rows_only:
        print(header)
        print("-" * len(header))
    for name, call, calls in workloads():
        if args.only not in name or (args.rows_only and name not in UNKNOWN_LAPACK_ROWS):
            continue
        slow = name.startswith("opt_")
        if args.quick:
            calls, rounds = 1, 1
        else:
            rounds = 1 if slow else args.rounds
        t = measure(call, calls, rounds)
        print(f"{name + label:<34} {format_time(t['velmora']):>10} {format_time(t['peer']):>10} "
              f"{t['peer'] / t['velmora']:>12.1f}x {format_time(t['forced']):>13} "
              f"{t['peer'] / t['forced']:>11.2f}x {t['peer_stand_in'] / t['forced']:>7.2f}x",
              flush=True)
        rows.append([name + label, microseconds(t["velmora"]), microseconds(t["peer"]),
                     round(t["peer"] / t["velmora"], 1), microseconds(t["forced"]),
                     round(t["peer"] / t["forced"], 2), round(t["peer_stand_in"] / t["forced"], 2)])
        if name.startswith("opt_dc") and not args.quick:
            own, floor = replay_floor(int(name.split("=")[1]), args.rounds)
            print(f"{'':<34} opt_dc {format_time(own)}, scipy floor {format_time(floor)}: "
                  f"velmora / floor = {own / floor:.2f}", flush=True)
            floors.append([name, round(own * 1e3, 3), round(floor * 1e3, 3), round(own / floor, 2)])
    if args.rows_json:
        with open(args.rows_json, "w") as handle:
            json.dump(rows, handle)
    if not args.rows_only and not label and any(args.only in row for row in UNKNOWN_LAPACK_ROWS):
        rows += unknown_lapack_rows(args)
    if args.json:
        command = "python bench/run.py" + (" --quick" if args.quick else "")
        tables = [{"title": "velmora against its numpy peer",
                   "columns": ["workload", "velmora (us)", "peer (us)", "peer/velmora", "forced numpy (us)",
                               "peer/forced", "same np"],
                   "rows": rows,
                   "notes": f"Per-call medians of {1 if args.quick else args.rounds} interleaved rounds "
                            "(the optimisers' rows: single runs). \"[numpy det]\" rows: a process whose "
                            "modules loaded with VELMORA_LAPACK_ROUNDING=unknown, every determinant numpy's."}]
        if floors:
            tables.append({"title": "opt_dc against scipy's floor",
                           "columns": ["workload", "opt_dc (ms)", "scipy floor (ms)", "velmora / floor"],
                           "rows": floors,
                           "notes": "Medians of interleaved opt_dc runs and replays of the same "
                                    "optimize.minimize calls answered from a record."})
        results_file.write(args.json, command, tables)


if __name__ == "__main__":
    main()
