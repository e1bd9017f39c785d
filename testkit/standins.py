"""Stand-ins: for numpy, so that a module's use of numpy is recorded, and
for scipy's minimiser, so that a test sees exactly how an optimiser calls
it and can drive the optimiser's own steps without a search. (The stand-in
that makes the modules take their numpy code is testkit.forced_numpy's.)"""
import types

import numpy as np
from scipy import optimize

from testkit.registry import EXTENSION, REFERENCE


class Minimize:
    """Takes the place of the module global `optimize`. Each `minimize` call
    is recorded (`calls`: args, kwargs, a copy of the start vector and the
    result). The result is scipy's own when `delegate` is set; otherwise a
    plain result object whose `x` is the next scripted point (the start
    vector when none is left) and whose `fun` is the call's number, 1 first.

    `evaluate` calls the objective and every constraint function once at the
    start vector first, as a real minimiser does, so that what they raise or
    see shows; `during(call)` runs inside each call."""

    def __init__(self, points=(), delegate=False, evaluate=False, during=None):
        self.points = [np.array(p, dtype=float) for p in points]
        self.delegate, self.evaluate, self.during = delegate, evaluate, during
        self.calls = []

    def minimize(self, *args, **kwargs):
        fun, x0 = args
        call = types.SimpleNamespace(args=args, kwargs=kwargs, x0=np.array(x0, copy=True))
        self.calls.append(call)
        if self.evaluate:
            fun(x0)
            for constraint in _constraint_list(kwargs["constraints"]):
                constraint["fun"](x0)
        if self.during is not None:
            self.during(call)
        if self.delegate:
            call.result = optimize.minimize(*args, **kwargs)
        else:
            x = self.points.pop(0) if self.points else np.array(x0, dtype=float)
            call.result = types.SimpleNamespace(x=x, fun=len(self.calls))
        return call.result

    def constraint_functions(self, index):
        """The constraint functions of call `index`, in order."""
        return [c["fun"] for c in _constraint_list(self.calls[index].kwargs["constraints"])]


def _constraint_list(constraints):
    return [constraints] if isinstance(constraints, dict) else constraints


class NumpyRecorder:
    """Stands in for numpy in a module: notes every attribute looked up and
    every call made through it, with the argument types and keyword names."""

    def __init__(self, log, target=np, path="np"):
        self._log, self._target, self._path = log, target, path

    def __getattr__(self, name):
        value = getattr(self._target, name)
        path = self._path + "." + name
        self._log.append(("get", path))
        if isinstance(value, types.ModuleType):
            return NumpyRecorder(self._log, value, path)
        if callable(value) and not isinstance(value, type):
            def call(*args, **kwargs):
                self._log.append(("call", path, tuple(type(a).__name__ for a in args), tuple(kwargs)))
                return value(*args, **kwargs)
            return call
        return value


def record_numpy(implementation, call):
    """The numpy lookups and calls that `call` makes through the modules of
    `implementation` (testkit.registry's EXTENSION or REFERENCE)."""
    log = []
    saved = [(module, module.np) for module in (implementation.rates, implementation.orlisk)]
    for module, _ in saved:
        module.np = NumpyRecorder(log)
    try:
        call(implementation)
    finally:
        for module, np_ in saved:
            module.np = np_
    return log


def assert_numpy_use_is_the_references(call):
    """`call`, a function of the implementation, looks up and calls numpy's
    attributes in the reference's order, with its argument types and
    keywords."""
    log = record_numpy(EXTENSION, call)
    assert log and log == record_numpy(REFERENCE, call)
