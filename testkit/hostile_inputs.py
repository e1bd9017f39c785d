"""Arguments a careless or hostile caller may pass: wrong kinds, objects whose
protocols raise or lie, odd arrays, special values. Shared by the hostile-input
tests and the long run in bench/hostile.py."""
import numpy as np


class Boom(Exception):
    """Raised by the protocol methods of the objects below."""


class RaisingGetattr:
    def __getattr__(self, name):
        raise Boom(name)


class RaisingLen:
    shape = (3,)

    def __len__(self):
        raise Boom("len")

    def __getitem__(self, index):
        raise Boom("getitem")


class LyingLen:
    def __len__(self):
        return -1 if np.random.random() < 0.5 else 2**62


class RaisingBool:
    def __bool__(self):
        raise Boom("bool")


class RaisingArray:
    def __array__(self, dtype=None, copy=None):
        raise Boom("array")


class NonsenseArray:
    def __array__(self, dtype=None, copy=None):
        return "not an array"


class RaisingCompare:
    def _fail(self, other):
        raise Boom("compare")

    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = __ne__ = _fail
    __hash__ = object.__hash__


class NonsenseCompare:
    def _nonsense(self, other):
        return RaisingBool()

    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = __ne__ = _nonsense
    __hash__ = object.__hash__

    def __rsub__(self, other):
        return self

    __sub__ = __add__ = __radd__ = __rpow__ = __pow__ = __and__ = __rand__ = __rsub__


class RaisingIndex:
    def __index__(self):
        raise Boom("index")


class ShapeLiar:
    """Claims a shape its data do not have."""

    shape = (70,)

    def conj(self):
        return self


class Subclass(np.ndarray):
    pass


def _non_contiguous(n):
    return (np.arange(2 * n, dtype=float) + 0.5)[::2]


def _read_only(a):
    a = np.array(a)
    a.setflags(write=False)
    return a


def special_values():
    return [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e308, -1e308, 5e-324, 2**63, -(2**63), 10**400]


def pool(n):
    """A list of argument candidates around a configuration of n receivers."""
    rng = np.random.default_rng(n)
    h = rng.normal(size=n) + 1j * rng.normal(size=n)
    a = rng.normal(size=(n, n))
    sigma = a @ a.T
    bits = np.abs(rng.normal(size=max(n - 1, 0))) + 0.5
    candidates = [
        h, h.real, h.reshape(-1, 1), sigma, sigma.astype(complex), bits, list(bits),
        bits.reshape(-1, 1), 1.0, 0, -1, 2, np.float64(1.5), np.int64(3),
        None, "abc", b"xyz", [], [[]], [[1, 2], [3]], {}, {"a": 1}, (1, 2), object(),
        [None] * n, ["x"] * n, [[1.0] * n] * n,
        RaisingGetattr(), RaisingLen(), LyingLen(), RaisingBool(), RaisingArray(),
        NonsenseArray(), RaisingCompare(), NonsenseCompare(), RaisingIndex(), ShapeLiar(),
        np.array(1.0), np.array(np.nan), np.empty(0), np.empty((0, 0)), np.empty((n, 0)),
        np.ones((n, n + 1)), np.ones((n, n, n)), np.ones(n + 3), np.ones(max(n - 2, 0)),
        _non_contiguous(n), _non_contiguous(n - 1 if n > 1 else 1), sigma.T, sigma[::-1, ::-1],
        _read_only(sigma), _read_only(h), np.zeros((n, n)), -np.eye(n), np.full((n, n), np.nan),
        np.full(n, np.inf), np.full(max(n - 1, 0), np.nan), np.full(max(n - 1, 0), -np.inf),
        np.full(max(n - 1, 0), 1e300), np.full(max(n - 1, 0), 0.01),
        sigma.astype(object), h.astype(object), np.arange(n), np.arange(n * n).reshape(n, n),
        np.ones(n, dtype=bool), sigma.astype(np.float32), h.astype(np.complex64),
        sigma.view(Subclass), h.view(Subclass), np.ma.masked_array(h, mask=[False] * n),
        np.array(["a"] * n), np.ones((n, n), dtype=np.int8),
    ]
    candidates += special_values()
    candidates += [np.full(max(n - 1, 0), value) for value in special_values()[:7]]
    return candidates


def worth_calling(name, args):
    """Whether a call of the function `name` with `args` is a hostile input
    rather than a request for a list of up to 2**62 booleans from num2bv,
    which is a memory error."""
    return name != "num2bv" or not any(isinstance(a, (int, np.integer)) and abs(a) > 64 for a in args[1:])
