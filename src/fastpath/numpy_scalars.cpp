// numpy scalars made as numpy makes them, for the fast paths' results.
#include "fastpath/numpy_at_load.h"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/ndarraytypes.h>
// after ndarraytypes.h, whose types it uses
#include <numpy/arrayscalars.h>
#include <numpy/npy_math.h>

namespace velmora::fastpath {

// As numpy makes its scalars itself (PyArrayScalar_New): allocated by the
// type and the value written in; np.float64(x) gives the same object by a
// longer way (argument parsing, then float's constructor).
py::object NumpyAtLoad::scalar(double x) const {
    PyTypeObject* type = types_.float64;
    PyObject* result = type->tp_alloc(type, 0);
    if (result == nullptr) throw py::error_already_set();
    reinterpret_cast<PyDoubleScalarObject*>(result)->obval = x;
    return py::reinterpret_steal<py::object>(result);
}

py::object NumpyAtLoad::complex64_scalar(std::complex<float> z) const {
    auto* type = reinterpret_cast<PyTypeObject*>(complex64_);
    PyObject* result = type->tp_alloc(type, 0);
    if (result == nullptr) throw py::error_already_set();
    npy_cfloat& value = reinterpret_cast<PyCFloatScalarObject*>(result)->obval;
    npy_csetrealf(&value, z.real());
    npy_csetimagf(&value, z.imag());
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace velmora::fastpath
