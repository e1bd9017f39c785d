"""Benchmarks of velmora.optimal against velmora's own optimisers.

    python bench/optimal.py            # the table (about a minute)
    python bench/optimal.py --quick    # every workload once (CI: it still runs)

Workloads, on the seeded instances of bench/run.py (complex gains, a random
positive semidefinite interference covariance):

- best_dc against velmora.sundrel.opt_dc, N = 5: calls interleaved instance
  by instance and round by round; the medians of each and their ratio.
- best_dc, N = 8: the median and the slowest instance.
- best_ga against velmora.sundrel.opt_ga, N = 5, interleaved as above.

Each row also gives the mean rates the two reach, so that a faster call is
not a worse answer (over the calls whose configurations keep to the budget:
opt_dc takes scipy's answer as it comes, and the row says how many did not). The optimisers are called as the study calls them: a
float budget, opt_dc's complex-cast warnings ignored. The table runs twice:
with BLAS's default threads, and with one BLAS thread per process (as the
study runs its tasks; needs threadpoolctl). scipy's SLSQP calls its BLAS
on tiny matrices, and on a busy machine the default threads' hand-offs can
cost more than the work.
"""
import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from run import configuration, format_time  # noqa: E402

import velmora.sundrel  # noqa: E402
from velmora import optimal  # noqa: E402

BUDGET = 2.0


def timed(call):
    start = time.perf_counter()
    value = call()
    return time.perf_counter() - start, value


def compare(name, ours, theirs, n_helpers, seeds, rounds):
    """Interleaved calls of two optimisers; each returns its rate."""
    times = {"ours": [], "theirs": []}
    rates = {"ours": [], "theirs": []}
    for _ in range(rounds):
        for seed in seeds:
            h, sigma, _ = configuration(n_helpers, seed)
            for side, function in (("ours", ours), ("theirs", theirs)):
                elapsed, rate = timed(lambda: function(h, sigma, BUDGET))
                times[side].append(elapsed)
                rates[side].append(rate)
    ours_t, theirs_t = statistics.median(times["ours"]), statistics.median(times["theirs"])
    # Mean rates over the calls whose answers keep to the budget on both sides.
    within = ~np.isnan(rates["theirs"])
    over = f"  ({np.count_nonzero(~within)} over budget)" if not within.all() else ""
    print(f"{name:<24}{format_time(ours_t):>11}{format_time(theirs_t):>11}{theirs_t / ours_t:>9.1f}x"
          f"{np.mean(np.array(rates['ours'])[within]):>11.4f}{np.mean(np.array(rates['theirs'])[within]):>11.4f}"
          f"{over}")


def best_dc_rate(h, sigma, budget):
    return optimal.best_dc(h, sigma, budget).rate


def best_ga_rate(h, sigma, budget):
    return optimal.best_ga(h, sigma, budget).rate


def opt_dc_rate(h, sigma, budget):
    """NaN for a configuration that spends more than the budget (opt_dc
    takes scipy's answer as it comes)."""
    result = velmora.sundrel.opt_dc(h, sigma, budget)
    if result.x[:h.shape[0] - 1].sum() > budget + 1e-9:
        return float("nan")
    return float(velmora.sundrel.rate_opt_dc(h, sigma, result))


def opt_ga_rate(h, sigma, budget):
    return float(velmora.sundrel.rate_opt_ga(h, sigma, velmora.sundrel.opt_ga(h, sigma, budget)))


def table(seeds, rounds):
    compare("best_dc/opt_dc N=5", best_dc_rate, opt_dc_rate, 5, seeds, rounds)
    compare("best_ga/opt_ga N=5", best_ga_rate, opt_ga_rate, 5, seeds, 5 * rounds)
    times, rates = [], []
    for seed in seeds:
        h, sigma, _ = configuration(8, seed)
        elapsed, rate = timed(lambda: best_dc_rate(h, sigma, BUDGET))
        times.append(elapsed)
        rates.append(rate)
    print(f"{'best_dc N=8':<24}{format_time(statistics.median(times)):>11}"
          f"   slowest {format_time(max(times))}, mean rate {np.mean(rates):.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="run every workload once")
    args = parser.parse_args()
    seeds = [1] if args.quick else [1, 2, 3, 4, 5]
    rounds = 1 if args.quick else 3
    warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
    print(f"budget {BUDGET:g} bits; medians of {rounds} interleaved rounds over {len(seeds)} instances")
    print(f"{'workload':<24}{'optimal':>11}{'sundrel':>11}{'ratio':>10}{'rate':>11}{'rate':>11}")
    print("-" * 78)
    print("default BLAS threads")
    table(seeds, rounds)
    if args.quick:
        return
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        print("one BLAS thread: threadpoolctl is not installed")
        return
    print("one BLAS thread")
    with threadpool_limits(limits=1, user_api="blas"):
        table(seeds, rounds)


if __name__ == "__main__":
    main()
