"""Calls from several Python threads at once, one of them profiling, give the
results of sequential calls."""
import sys
import threading

import numpy as np

import velmora.orlisk
import velmora.rates
from testkit.instances import configuration


def workload(seed):
    h, s, b = configuration(seed, seed % 4)
    return [
        lambda: velmora.rates.rate_ga(h, s, b),
        lambda: velmora.rates.rate_ub(h, s, 1.5),
        lambda: velmora.rates.rate_bc(h, s, 1.5),
        lambda: velmora.rates.rate_dc(h, s, b * 0.5, b, 0.1),
        lambda: velmora.orlisk.det_minors(s + np.eye(h.size)).tobytes(),
        lambda: velmora.orlisk.orlisk_cts(h, s, b * 0.5, b, 0.1).tobytes(),
        lambda: velmora.orlisk.num2bv(seed, 6),
    ]


def results(seeds):
    return [[call() for call in workload(seed)] for seed in seeds]


def test_concurrent_calls_match_sequential_ones():
    seeds = list(range(24))
    expected = results(seeds)
    outputs = [None] * 8
    errors = []

    def worker(index):
        try:
            if index == 0:
                sys.setprofile(lambda frame, event, arg: None)
            rounds = [results(seeds) for _ in range(5)]
            sys.setprofile(None)
            outputs[index] = rounds
        except BaseException as error:  # reported below, on the main thread
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(index,)) for index in range(8)]
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(saved)
    assert errors == []
    for rounds in outputs:
        for got in rounds:
            assert got == expected
