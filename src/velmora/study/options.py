"""The study's command line and the checks of its options, made before
anything is computed: each against the range of what it feeds."""
from __future__ import annotations

import argparse
import importlib.util
import math
import os
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

import velmora.optimal
from velmora.study.draws import draw_instance, draw_seeds
from velmora.study.plotting import FORMATS

DESCRIPTION = "Average achievable rates against the helpers' total bit budget."

# opt_dc, a scheme of every setting, checks every subset of helpers: a cell
# takes seconds at 12 helpers and doubles with each more.
MAX_HELPERS = min(12, velmora.optimal.MAX_HELPERS)
MAX_BUDGET = velmora.optimal.MAX_BUDGET_BITS
MAX_INTERFERENCE = velmora.optimal.MAX_INTERFERENCE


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
budget = _checked(float, lambda v: math.isfinite(v) and 0 <= v <= MAX_BUDGET, f"a number from 0 to {MAX_BUDGET:g}")
interference = _checked(float, lambda v: math.isfinite(v) and 0 <= v <= MAX_INTERFERENCE,
                        f"a number from 0 to {MAX_INTERFERENCE:g}")
width = _checked(float, lambda v: 1.0 <= v <= 20.0, "a width from 1 to 20 inches")
font_size = _checked(float, lambda v: 4.0 <= v <= 30.0, "a size from 4 to 30 points")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="velmora-study", description=DESCRIPTION)
    p.add_argument("--helpers", type=helper_count, nargs="+", default=[2], metavar="N",
                   help=f"numbers of helpers, each 1 to {MAX_HELPERS} (default 2)")
    p.add_argument("--draws", type=positive_int, default=4, help="random instances per budget (default 4)")
    p.add_argument("--budgets", type=budget, nargs="+", default=[0.0, 1.0, 2.0, 3.0], metavar="BITS",
                   help=f"total helper budgets in bits per channel use, 0 to {MAX_BUDGET:g} (default 0 1 2 3)")
    p.add_argument("--seed", type=nonnegative_int, default=2024, help="root seed (default 2024)")
    p.add_argument("--interference", type=interference, nargs="+", default=[1.0], metavar="POWER",
                   help="mean interference powers per receiver, relative to the unit noise power (default 1)")
    p.add_argument("--workers", type=positive_int, default=None,
                   help="local processes or Dask workers (default: one per core)")
    p.add_argument("--dask", metavar="ADDRESS", default=None, help="scheduler address of a Dask cluster, or 'local'")
    p.add_argument("--out", default="rate_curves",
                   help="output path without extension, in an existing folder (default rate_curves)")
    p.add_argument("--format", choices=FORMATS, default="png", help="figure format (default png)")
    p.add_argument("--width", type=width, default=3.5,
                   help="figure width in inches (default 3.5, one column of a two-column paper)")
    p.add_argument("--font-size", type=font_size, default=8.0, help="font size in points (default 8)")
    return p


def _missing_libraries(args: argparse.Namespace) -> list[str]:
    needed = ["matplotlib", "tqdm", "threadpoolctl"] + (["distributed"] if args.dask is not None else [])
    return [name for name in needed if importlib.util.find_spec(name) is None]


def _out_folder_problem(out: str) -> str | None:
    folder = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(folder):
        return f"the folder {folder} does not exist"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"the folder {folder} is not writable"
    return None


def _refused_draw(args: argparse.Namespace) -> str | None:
    """What velmora.optimal's own argument check says of the first draw it
    refuses, or None: its ranges hold for the configurations, not only for
    the option values."""
    seeds = draw_seeds(args.draws, args.seed)
    for n_helpers in args.helpers:
        for power in args.interference:
            for i, seed in enumerate(seeds):
                instance = draw_instance(n_helpers, seed, power)
                try:
                    velmora.optimal.best_ga(instance.v_channel, instance.nda_interf, 0.0)
                except ValueError as error:
                    return (f"with {n_helpers} helpers and interference power {power:g}, draw {i} "
                            f"(seed {seed}) is out of range: {error}")
    return None


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    """The options, each checked; exits with status 2 and the reason
    otherwise, before anything is computed."""
    p = parser()
    args = p.parse_args(argv)
    missing = _missing_libraries(args)
    if missing:
        p.error(f"the study needs {', '.join(missing)}: pip install \"velmora[examples]\"")
    problem = _out_folder_problem(args.out)
    if problem is not None:
        p.error(f"argument --out: {problem}")
    with np.errstate(all="ignore"):
        refused = _refused_draw(args)
    if refused is not None:
        p.error(f"argument --interference: {refused}")
    return args
