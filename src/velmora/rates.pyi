"""Rates for Velmora"""
from typing import Any, Sequence, SupportsFloat, Union

import numpy as np
import numpy.typing as npt

from velmora import orlisk as dc

D_MIN_USEFUL_BITRATE: float
__test__: dict[Any, Any]

_Channel = npt.NDArray[Any]
_Covariance = npt.NDArray[Any]
_HelperRates = Union[npt.NDArray[Any], Sequence[SupportsFloat]]
_Real = Union[int, float, np.floating[Any], np.integer[Any]]
# A rate is a numpy float64 as a rule; the clamps and the rejected check give
# the Python integer 0; `d_bits` or `d_lambda` of another numeric type carries
# its type into a sum or difference (and `rate_bc` may return `d_bits`
# itself); a column v_channel gives one-element arrays where a rate of
# receiver 0 is involved.
_Scalar = Union[np.float64, int, float, np.floating[Any], np.integer[Any]]
_Rate = Union[_Scalar, npt.NDArray[Any]]

def rate_ub(v_channel: _Channel, nda_interf: _Covariance, d_bits: _Real) -> _Rate: ...
def rate_bc(
    v_channel: Union[_Channel, Sequence[complex]], nda_interf: _Covariance, d_bits: _Real
) -> _Rate: ...
def rate_ga(v_channel: _Channel, nda_interf: _Covariance, v_bits: _HelperRates) -> Union[np.float64, int]: ...
def rate_dc(
    v_channel: _Channel,
    nda_interf: _Covariance,
    v_dc_bits: _HelperRates,
    v_ga_bits: _HelperRates,
    d_lambda: _Real,
) -> _Scalar: ...
