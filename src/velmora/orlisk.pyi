"""Check whether a distributed compression configuration violates entropy conditions"""
from typing import Any, Sequence, SupportsFloat, SupportsIndex, Union

import numpy as np
import numpy.typing as npt

D_MIN_USEFUL_BITRATE: float
__test__: dict[Any, Any]

_HelperRates = Union[npt.NDArray[Any], Sequence[SupportsFloat]]
_Real = Union[int, float, np.floating[Any], np.integer[Any]]

def orlisk(
    v_channel: npt.NDArray[Any],
    nda_interf: npt.NDArray[Any],
    v_dc_bits: _HelperRates,
    v_ga_bits: _HelperRates,
    d_lambda: _Real,
) -> np.bool_: ...
def orlisk_cts(
    v_channel: npt.NDArray[Any],
    nda_interf: npt.NDArray[Any],
    v_dc_bits: _HelperRates,
    v_ga_bits: _HelperRates,
    d_lambda: _Real,
) -> Union[npt.NDArray[np.complex64], int]: ...
def det_minors(nda_m: npt.NDArray[Any], /) -> npt.NDArray[np.complex64]: ...
def num2bv(num: SupportsIndex, n_len: SupportsIndex) -> list[bool]: ...
