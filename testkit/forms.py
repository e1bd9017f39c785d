"""The forms researchers pass arguments in, as one table that the fast-path
tests and the benchmarks share: each form makes an argument from the
float64 or complex128 values of an instance (testkit.instances) and the
generator the instance was drawn from, for forms of values of their own.
And one ordinary call of each function with a native path."""
import warnings

import numpy as np


# Helper-rate forms: each takes the float64 rates and the generator.
RATE_FORMS = {
    "float64 array": lambda b, rng: b,
    "list of floats": lambda b, rng: [float(x) for x in b],
    "list of np.float64": lambda b, rng: list(b),
    "tuple of np.float64": lambda b, rng: tuple(b),
    "list of np.float32": lambda b, rng: list(b.astype(np.float32)),
    "list of ints": lambda b, rng: [int(x) for x in rng.integers(0, 4, b.size)],
    "list of np.int64": lambda b, rng: list(rng.integers(0, 4, b.size)),
    "mixed list": lambda b, rng: [1, np.float32(b[0]), float(b[-1])][:b.size] + [2] * (b.size - 3),
    "float32 array": lambda b, rng: b.astype(np.float32),
    "int64 array": lambda b, rng: rng.integers(0, 4, b.size),
    "int32 array": lambda b, rng: rng.integers(0, 4, b.size).astype(np.int32),
    "uint8 array": lambda b, rng: rng.integers(0, 4, b.size).astype(np.uint8),
    "bool array": lambda b, rng: rng.integers(0, 2, b.size).astype(bool),
    "column": lambda b, rng: b.reshape(-1, 1),
    "int column": lambda b, rng: rng.integers(0, 4, (b.size, 1)),
    "strided view": lambda b, rng: np.repeat(b, 2)[::2],
    "list with a NaN": lambda b, rng: list(b[:-1]) + [np.float64("nan")],
    "float32 array with a NaN": lambda b, rng: np.append(b[:-1], np.nan).astype(np.float32),
}


def strided(a):
    """The same values as a view that skips every other element."""
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), dtype=a.dtype)
    wide[..., ::2] = a
    return wide[..., ::2]


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


# Channel and covariance forms: each takes h and Sigma (complex128) and the
# generator and gives the pair.
ARRAY_FORMS = {
    "complex128": lambda h, s, rng: (h, s),
    "float64": lambda h, s, rng: (h.real.copy(), s.real.copy()),
    "column channel": lambda h, s, rng: (h.reshape(-1, 1), s),
    "float32 Sigma": lambda h, s, rng: (h, s.real.astype(np.float32)),
    "complex64 Sigma": lambda h, s, rng: (h, s.astype(np.complex64)),
    "int64 Sigma": lambda h, s, rng: (h, rng.integers(-3, 4, s.shape)),
    "int64 identity Sigma": lambda h, s, rng: (h, np.eye(h.size, dtype=np.int64)),
    "int32 Sigma": lambda h, s, rng: (h.real.copy(), rng.integers(0, 4, s.shape).astype(np.int32)),
    "int8 Sigma": lambda h, s, rng: (h, rng.integers(0, 4, s.shape).astype(np.int8)),
    "uint8 Sigma at its range": lambda h, s, rng: (h, np.full(s.shape, 255, dtype=np.uint8)),
    "int64 channel": lambda h, s, rng: (rng.integers(-3, 4, h.size), s),
    "int8 channel": lambda h, s, rng: (rng.integers(-3, 4, h.size).astype(np.int8), s.real.copy()),
    "int8 channel near its range": lambda h, s, rng: (np.full(h.size, 12, dtype=np.int8), s),
    "int64 channel and Sigma": lambda h, s, rng: (rng.integers(-3, 4, h.size),
                                                  rng.integers(0, 4, s.shape) * np.eye(h.size, dtype=int)),
    "huge int channel": lambda h, s, rng: (np.full(h.size, 2 ** 40), s),
    "float32 channel": lambda h, s, rng: (h.real.astype(np.float32), s),
    "complex64 channel": lambda h, s, rng: (h.astype(np.complex64), s),
    "complex64 channel, float32 Sigma": lambda h, s, rng: (h.astype(np.complex64),
                                                           s.real.astype(np.float32)),
    "float32 channel whose products overflow": lambda h, s, rng: (np.full(h.size, 1e20, np.float32), s),
    "complex64 channel whose products underflow": lambda h, s, rng: ((h * 1e-25).astype(np.complex64), s),
    "Fortran order": lambda h, s, rng: (h, np.asfortranarray(s)),
    "views": lambda h, s, rng: (np.repeat(h, 2)[::2], np.repeat(np.repeat(s, 2, 0), 2, 1)[::2, ::2]),
    "reversed views": lambda h, s, rng: (h[::-1].copy()[::-1], s[::-1, ::-1].copy()[::-1, ::-1]),
    "bool Sigma": lambda h, s, rng: (h, np.eye(h.size, dtype=bool)),
    "object Sigma": lambda h, s, rng: (h, s.astype(object)),
    "float16 Sigma": lambda h, s, rng: (h, s.real.astype(np.float16)),
    "big-endian Sigma": lambda h, s, rng: (h, s.astype(">c16")),
    "transposed Sigma": lambda h, s, rng: (h, np.ascontiguousarray(s.T).T),
    "strided": lambda h, s, rng: (strided(h), strided(s)),
    "read-only": lambda h, s, rng: (read_only(h), read_only(s)),
    "strided column channel": lambda h, s, rng: (strided(np.stack([h, h])).T[:, :1], s),
    "complex Sigma, real channel": lambda h, s, rng: (h.real.copy(), s),
    "real Sigma, complex channel": lambda h, s, rng: (h, s.real.copy()),
}



NUMBER_FORMS = {
    "float": 1.25, "negative float": -0.5, "int": 2, "zero": 0, "negative int": -1,
    "np.float64": np.float64(1.25), "np.float32": np.float32(0.3), "np.int64": np.int64(3),
    "np.int32": np.int32(1), "np.uint8": np.uint8(2), "np.uint64": np.uint64(5),
    "huge int": 2 ** 60, "np.int64 huge": np.int64(2 ** 60), "bool": True,
    "np.float16": np.float16(0.5), "np.longdouble": np.longdouble(0.5), "inf": float("inf"),
    "NaN": float("nan"), "np.float32 NaN": np.float32("nan"), "huge float": 1e308,
}


def matrix(a):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.asmatrix(a)


MATRIX_FORMS = {
    "float64": lambda k, rng: k.real.copy(),
    "complex128": lambda k, rng: k,
    "int64": lambda k, rng: rng.integers(-5, 6, k.shape),
    "int8": lambda k, rng: rng.integers(-5, 6, k.shape).astype(np.int8),
    "uint16": lambda k, rng: rng.integers(0, 600, k.shape).astype(np.uint16),
    "bool": lambda k, rng: rng.integers(0, 2, k.shape).astype(bool),
    "huge int64": lambda k, rng: np.full(k.shape, 2 ** 60),
    "float32": lambda k, rng: k.real.astype(np.float32),
    "complex64": lambda k, rng: k.astype(np.complex64),
    "np.matrix": lambda k, rng: matrix(k),
    "np.matrix of ints": lambda k, rng: matrix(rng.integers(-5, 6, k.shape)),
    "Fortran order": lambda k, rng: np.asfortranarray(k),
    "view": lambda k, rng: np.repeat(k, 2, axis=1)[:, ::2],
    "object": lambda k, rng: k.astype(object),
}


def ordinary_calls(h, sigma, bits):
    """The call of each function with a native path on one instance, in the
    ordinary forms, by function name."""
    with np.errstate(all="ignore"):
        k = sigma + np.eye(h.shape[0]) + np.outer(h, h.conj())
    return {
        "rate_ga": (h, sigma, bits),
        "rate_ub": (h, sigma, 2.0),
        "rate_bc": (h, sigma, 0.7),
        "det_minors": (k,),
        "orlisk_cts": (h, sigma, bits * 0.8, bits, 0.1),
        "fn_dc_objective": (h, sigma, np.concatenate([bits * 0.8, bits, [0.1]])),
    }


# The functions with a native path beside their numpy code.
FAST_PATH_FUNCTIONS = tuple(ordinary_calls(np.ones(2), np.zeros((2, 2)), np.ones(1)))
