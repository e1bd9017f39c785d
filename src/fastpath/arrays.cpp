#include "fastpath/arrays.h"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NO_IMPORT_ARRAY
#include <numpy/ndarraytypes.h>

#include <cstdint>
#include <cstring>

namespace velmora::fastpath {

ArrayArgument::~ArrayArgument() {
    if (held_) PyBuffer_Release(&view_);
}

bool ArrayArgument::read(PyObject* object, PyTypeObject* ndarray) {
    if (Py_TYPE(object) != ndarray) return false;
    if (PyObject_GetBuffer(object, &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    held_ = true;
    if (view_.format == nullptr) return false;
    std::size_t item;
    if (std::strcmp(view_.format, "d") == 0) {
        element_ = Element::float64;
        item = sizeof(double);
    } else if (std::strcmp(view_.format, "Zd") == 0) {
        element_ = Element::complex128;
        item = sizeof(std::complex<double>);
    } else {
        return false;
    }
    if (view_.itemsize != static_cast<Py_ssize_t>(item) || view_.ndim < 1 || view_.ndim > 2)
        return false;
    if (reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) != 0) return false;
    ndim_ = view_.ndim;
    for (int axis = 0; axis < ndim_; ++axis) {
        const Py_ssize_t length = view_.shape[axis], stride = view_.strides[axis];
        if (length < 0 || length > kernels::kMaxOrder + 1) return false;
        if (stride % static_cast<Py_ssize_t>(item) != 0) return false;
        shape_[axis] = length;
        stride_[axis] = stride / static_cast<Py_ssize_t>(item);
    }
    data_ = view_.buf;
    return true;
}

// Integers up to 2^53 in magnitude convert to float64 exactly, whichever
// way numpy converts them.
bool read_number(PyObject* item, double& value, PyObject* float64) {
    if (PyFloat_CheckExact(item) ||
        (float64 != nullptr && Py_TYPE(item) == reinterpret_cast<PyTypeObject*>(float64))) {
        value = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    constexpr long long limit = 1LL << 53;
    if (n > limit || n < -limit) return false;
    value = static_cast<double>(n);
    return true;
}

bool Rates::read(PyObject* object, PyTypeObject* ndarray) {
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        const Py_ssize_t length = PySequence_Fast_GET_SIZE(object);
        if (length > kernels::kMaxOrder) return false;
        PyObject** items = PySequence_Fast_ITEMS(object);
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (!read_number(items[i], values[i])) return false;
        }
        size = length;
        return true;
    }
    ArrayArgument array;
    if (!array.read(object, ndarray) || array.element() != Element::float64 || !array.is_vector())
        return false;
    if (array.shape(0) > kernels::kMaxOrder) return false;
    const auto v = array.vector<double>();
    for (std::ptrdiff_t i = 0; i < v.size; ++i) values[i] = v[i];
    size = v.size;
    return true;
}

bool read_float(PyObject* object, double& value) {
    if (!PyFloat_CheckExact(object)) return false;
    value = PyFloat_AS_DOUBLE(object);
    return true;
}

bool Complex64Table::make(PyObject* zeros, PyObject* complex64, PyTypeObject* ndarray, int order) {
    const npy_intp length = npy_intp{1} << order;
    py::object size = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(length));
    if (!size) {
        PyErr_Clear();
        return false;
    }
    PyObject* args[] = {size.ptr(), complex64};
    array = py::reinterpret_steal<py::object>(PyObject_Vectorcall(zeros, args, 2, nullptr));
    if (!array) {
        PyErr_Clear();
        return false;
    }
    // The array numpy has just made for us: its own fields say where its
    // storage is, without exporting a buffer.
    if (Py_TYPE(array.ptr()) != ndarray) return false;
    auto* made = reinterpret_cast<PyArrayObject*>(array.ptr());
    const int needed = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED;
    if (PyArray_NDIM(made) != 1 || PyArray_DIMS(made)[0] != length ||
        PyArray_TYPE(made) != NPY_CFLOAT || (PyArray_FLAGS(made) & needed) != needed) {
        return false;
    }
    entries = static_cast<std::complex<float>*>(PyArray_DATA(made));
    return true;
}

}  // namespace velmora::fastpath
