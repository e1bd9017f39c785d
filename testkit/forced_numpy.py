"""Modules made to take their numpy code: their `np` bound to a stand-in
holding numpy's names (the fast paths run only on numpy itself). Light
enough for a fresh interpreter to import beside the modules alone."""
import contextlib
import types

import numpy as np


def numpy_stand_in():
    """A plain module that holds numpy's names."""
    stand_in = types.ModuleType("numpy_stand_in")
    stand_in.__dict__.update(vars(np))
    return stand_in


def take_numpy_code(modules):
    """Binds the `np` of `modules` to one stand-in; returns what each held."""
    saved = [(module, module.np) for module in modules]
    stand_in = numpy_stand_in()
    for module, _ in saved:
        module.np = stand_in
    return saved


@contextlib.contextmanager
def numpy_code(modules):
    """For the time of a `with` block, `modules` take their numpy code."""
    saved = take_numpy_code(modules)
    try:
        yield
    finally:
        for module, np_ in saved:
            module.np = np_
