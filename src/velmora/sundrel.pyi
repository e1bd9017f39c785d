"""Optimize rates over a sum-bits constraint"""
from typing import Any, Union

import numpy as np
import numpy.typing as npt
from scipy import optimize
from scipy.optimize import OptimizeResult

from velmora import orlisk, rates

__test__: dict[Any, Any]

_Real = Union[int, float, np.floating[Any], np.integer[Any]]

def opt_ga(v_channel: npt.NDArray[Any], nda_interf: npt.NDArray[Any], d_max_bits: _Real) -> OptimizeResult: ...
def rate_opt_ga(
    v_channel: npt.NDArray[Any], nda_interf: npt.NDArray[Any], opt_result_ga: Any
) -> Union[np.float64, int]: ...
def opt_dc(v_channel: npt.NDArray[Any], nda_interf: npt.NDArray[Any], d_max_bits: _Real) -> OptimizeResult: ...
def rate_opt_dc(
    v_channel: npt.NDArray[Any], nda_interf: npt.NDArray[Any], opt_result_dc: Any
) -> Union[np.float64, int, float, np.floating[Any], np.integer[Any]]: ...
def fn_dc_objective(
    v_channel: npt.NDArray[Any], nda_interf: npt.NDArray[Any], v_config: npt.NDArray[Any]
) -> Union[np.float64, float]: ...
