"""A long run of hostile calls: every Python-facing function of the three
modules but the two optimisers, with arguments drawn from testkit/hostile_inputs.py. A crash ends the
process; a call that returns with an exception set shows as SystemError and
is reported.

    python -m bench.hostile [--calls 100000] [--seed 0]
"""
import argparse
import random
import sys
import warnings

import numpy as np

from testkit.hostile_inputs import pool, worth_calling
from testkit.registry import FUNCTIONS

# The optimisers run real minimisations, too slow for a long run.
SLOW = ("opt_ga", "opt_dc")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    pools = {n: pool(n) for n in (1, 2, 3, 4)}
    functions = [(f.ours, f.name, len(f.parameters)) for f in FUNCTIONS if f.name not in SLOW]
    outcomes = {}
    system_errors = 0
    warnings.simplefilter("ignore")
    np.seterr(all="ignore")
    for index in range(args.calls):
        function, name, arity = rng.choice(functions)
        candidates = pools[rng.choice(sorted(pools))]
        call_args = [rng.choice(candidates) for _ in range(arity)]
        if not worth_calling(name, call_args):
            continue
        try:
            function(*call_args)
            kind = "returned"
        except SystemError as error:
            system_errors += 1
            print(f"SystemError from {name}{tuple(map(type, call_args))}: {error}", file=sys.stderr)
            kind = "SystemError"
        except BaseException as error:  # noqa: B902 - every exception is an outcome here
            kind = type(error).__name__
        outcomes[kind] = outcomes.get(kind, 0) + 1
    for kind, count in sorted(outcomes.items(), key=lambda item: -item[1]):
        print(f"{kind:>24}: {count}")
    sys.exit(1 if system_errors else 0)


if __name__ == "__main__":
    main()
