"""The check that repeated calls keep no memory blocks."""
import gc
import sys


def _clear_interpreter_caches():
    """Empties the interpreter's type cache. Its 4096 entries each keep the
    attribute-name string last looked up there, and names made afresh at
    each lookup (PyObject_GetAttrString does so) take new entries for
    thousands of calls before the cache is full: on 3.12 and 3.13 that fills
    it slowly enough to look like a leak."""
    clear = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    clear()


def assert_no_leak(run, rounds):
    """Fails if `run(rounds)` keeps memory blocks each time it is repeated.

    A leak of one object per call keeps at least `rounds` blocks per batch
    when each path runs once per round. The interpreter's and numpy's own
    caches grow during the first rounds and then stay; the type cache, which
    fills over many thousands of calls, is emptied before each count. So
    after a warm-up the smallest growth of three equal batches, measured
    between full collections, must be close to zero."""
    run(rounds)
    growth = []
    for _ in range(3):
        _clear_interpreter_caches()
        gc.collect()
        before = sys.getallocatedblocks()
        run(rounds)
        _clear_interpreter_caches()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    assert min(growth) < max(10, rounds // 20), growth
