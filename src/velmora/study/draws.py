"""The study's random configurations: each draw from its own seed."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt


@dataclass(frozen=True)
class Instance:
    """One random configuration: channel vector and interference covariance."""

    v_channel: npt.NDArray[np.complex128]
    nda_interf: npt.NDArray[np.complex128]


def _complex_gaussian(rng: np.random.Generator, shape: tuple[int, ...]) -> npt.NDArray[np.complex128]:
    """Unit-variance circularly symmetric complex Gaussian entries."""
    real = rng.standard_normal(shape)
    imag = rng.standard_normal(shape)
    z: npt.NDArray[np.complex128] = (real + 1j * imag) / np.sqrt(2.0)
    return z


def draw_seeds(n_draws: int, seed: int) -> list[int]:
    """Each draw's own seed, spawned from the root `seed`."""
    return [int(s.generate_state(1, np.uint64)[0]) for s in np.random.SeedSequence(seed).spawn(n_draws)]


def draw_instance(n_helpers: int, seed: int, interference: float = 1.0) -> Instance:
    """A configuration of `n_helpers` helpers; `interference` is the mean
    interference power at each receiver, relative to its unit noise power.
    The same seed at another interference power scales the same covariance."""
    rng = np.random.default_rng(seed)
    n_recv = n_helpers + 1
    v_channel = _complex_gaussian(rng, (n_recv,))
    factor = _complex_gaussian(rng, (n_recv, n_recv))
    # A A^H / n has unit mean diagonal and is positive semi-definite.
    nda_interf = interference * (factor @ factor.conj().T) / n_recv
    return Instance(v_channel, nda_interf)


def draw_instances(n_helpers: int, n_draws: int, seed: int, interference: float = 1.0) -> list[Instance]:
    """`n_draws` instances, draw i from the i-th seed spawned from `seed`."""
    return [draw_instance(n_helpers, s, interference) for s in draw_seeds(n_draws, seed)]
