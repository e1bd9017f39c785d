"""A long differential run of the fast paths against the numpy code on
structured inputs (testkit/differential.py): integer and Gaussian-integer
channels, repeated entries, zeros, Sigma = 0, nearly singular covariances,
numpy's error settings raise and warn (the amounts of each configuration
again under the next setting). Every mismatch is printed with its seed and the run fails.

    python -m bench.fuzz --seconds 600
    VELMORA_LAPACK_ROUNDING=unknown python -m bench.fuzz   # numpy's determinants
"""
import argparse
import itertools
import sys
import time

import numpy as np

from testkit.differential import ERRSTATES, compare, structured_calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=300.0, help="how long to run")
    parser.add_argument("--max-helpers", type=int, default=8, help="largest number of helpers")
    parser.add_argument("--seed", type=int, default=0, help="first seed")
    args = parser.parse_args()

    deadline = time.monotonic() + args.seconds
    comparisons = failures = 0
    for seed in itertools.count(args.seed):
        if time.monotonic() > deadline:
            break
        rng = np.random.default_rng([14, seed])
        n_helpers = 1 + seed % args.max_helpers
        errstate = ERRSTATES[seed % len(ERRSTATES)]
        calls = structured_calls(rng, n_helpers)
        # The amounts once more under the next setting: orlisk_cts keeps the
        # terms of its last tables, which must follow the setting.
        next_errstate = ERRSTATES[(seed + 1) % len(ERRSTATES)]
        for name, call_args, setting in [(name, call_args, errstate) for name, call_args in calls] + \
                [(calls[0][0], calls[0][1], next_errstate)]:
            comparisons += 1
            try:
                compare(name, *call_args, **setting)
            except AssertionError as error:
                failures += 1
                print(f"seed {seed} {name} {setting}: {error}", flush=True)
    print(f"{comparisons} comparisons, {failures} mismatches, last seed {seed - 1}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
