// Reading the arguments of a fast path: exact numpy arrays through the
// buffer protocol, in place and in any layout, and helper-rate sequences.
// Everything that is not read here as expected sends the call to numpy.
#pragma once

#include <pybind11/pybind11.h>

#include <complex>
#include <cstddef>

#include "kernels/kernel_limits.h"
#include "kernels/strided_view.h"

namespace velmora::fastpath {

namespace py = pybind11;

enum class Element { float64, complex128 };

// A float64 or complex128 array of one or two dimensions, held through its
// buffer for as long as the object lives.
class ArrayArgument {
public:
    ArrayArgument() = default;
    ~ArrayArgument();
    ArrayArgument(const ArrayArgument&) = delete;
    ArrayArgument& operator=(const ArrayArgument&) = delete;

    // False (no error set) unless `object` is an exact `ndarray`, float64 or
    // complex128 in native order, aligned, of one or two dimensions, each no
    // longer than kMaxOrder + 1.
    bool read(PyObject* object, PyTypeObject* ndarray);

    Element element() const { return element_; }
    int ndim() const { return ndim_; }
    std::ptrdiff_t shape(int axis) const { return shape_[axis]; }

    // The entries along the first axis (a flat vector or an n x 1 column).
    template <typename T>
    kernels::StridedVector<T> vector() const {
        return {static_cast<const T*>(data_), shape_[0], stride_[0]};
    }
    template <typename T>
    kernels::StridedMatrix<T> matrix() const {
        return {static_cast<const T*>(data_), shape_[0], stride_[0], stride_[1]};
    }
    bool is_vector() const { return ndim_ == 1; }
    bool is_column() const { return ndim_ == 2 && shape_[1] == 1; }
    bool is_square() const { return ndim_ == 2 && shape_[0] == shape_[1]; }

private:
    Py_buffer view_{};
    bool held_ = false;
    Element element_ = Element::float64;
    int ndim_ = 0;
    std::ptrdiff_t shape_[2] = {0, 0};
    std::ptrdiff_t stride_[2] = {0, 0};  // in elements
    const void* data_ = nullptr;
};

// Helper rates: an exact float64 ndarray of one dimension, or a list or
// tuple of exact floats and of ints small enough to convert exactly, as
// np.append and np.isnan would read them. At most kMaxOrder entries.
struct Rates {
    double values[kernels::kMaxOrder];
    std::ptrdiff_t size = 0;
    bool read(PyObject* object, PyTypeObject* ndarray);
    kernels::StridedVector<double> vector() const { return {values, size, 1}; }
};

// An exact Python float.
bool read_float(PyObject* object, double& value);
// An exact Python float, an exact int small enough to convert exactly, or
// (where `float64` is given) an exact np.float64.
bool read_number(PyObject* object, double& value, PyObject* float64 = nullptr);

// Runs f(h, sigma) with the two arrays' typed views: h as a vector, sigma as
// a matrix, in each of the four float64/complex128 combinations.
template <typename F>
auto with_elements(const ArrayArgument& h, const ArrayArgument& sigma, F f) {
    using cdouble = std::complex<double>;
    if (h.element() == Element::float64) {
        if (sigma.element() == Element::float64) return f(h.vector<double>(), sigma.matrix<double>());
        return f(h.vector<double>(), sigma.matrix<cdouble>());
    }
    if (sigma.element() == Element::float64) return f(h.vector<cdouble>(), sigma.matrix<double>());
    return f(h.vector<cdouble>(), sigma.matrix<cdouble>());
}

// A fresh complex64 array of 2^order zeros made by numpy's own zeros (the
// object the numpy code returns), and its storage to write.
struct Complex64Table {
    py::object array;
    std::complex<float>* entries = nullptr;
    // False, with the error cleared, if numpy does not give what it should:
    // an exact `ndarray`, one dimension, C-contiguous, writable.
    bool make(PyObject* zeros, PyObject* complex64, PyTypeObject* ndarray, int order);
};

}  // namespace velmora::fastpath
