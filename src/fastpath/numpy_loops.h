// numpy's own C loops, called directly: the float64 loops of np.power and
// np.log2 and np.linalg.det's inner loops, found through numpy's ufunc
// objects. One process has one numpy, so the loops are found once and
// shared by every module.
#pragma once

#include <Python.h>

#include "kernels/rate_result.h"

namespace velmora::fastpath {

// Binds math.power and math.log2 to numpy's float64 loops of `power` and
// `log2`; false if either ufunc has none.
bool bind_elementwise_loops(PyObject* power, PyObject* log2, kernels::NumpyMath& math);

// Binds math.det_loop to the float64 and complex128 loops of `det`
// (numpy.linalg._umath_linalg.det); false if it has them not.
bool bind_det_loops(PyObject* det, kernels::NumpyMath& math);

}  // namespace velmora::fastpath
