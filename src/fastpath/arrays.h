// Reading the arguments of a fast path: numpy arrays through the buffer
// protocol, in place and in any layout, helper-rate sequences and numbers.
// What numpy would compute with in another way than the kernels (single-
// precision arithmetic, integer overflow, object arrays, subclasses that
// override anything) is not read, and the call goes to numpy.
#pragma once

#include <pybind11/pybind11.h>

#include <complex>
#include <cstddef>

#include "kernels/kernel_limits.h"
#include "kernels/rate_result.h"
#include "kernels/strided_view.h"

namespace velmora::fastpath {

namespace py = pybind11;

// numpy's types that arguments are recognised by, taken at load.
struct NumpyTypes {
    PyTypeObject* ndarray = nullptr;
    PyTypeObject* matrix = nullptr;
    PyTypeObject* float64 = nullptr;
    PyTypeObject* float32 = nullptr;
    // np.byte to np.longlong and their unsigned kin: the C types' scalars,
    // which np.int8 to np.uint64 name.
    PyTypeObject* integers[10] = {};
};

// What an array holds before it is read, as numpy's promotions see it.
enum class Source { float64, complex128, float32, complex64, integer, boolean };
// What it is read as: every real source as float64, every complex one as
// complex128 (exact conversions; numpy promotes each in the numpy code at
// its first operation with a float64 operand).
enum class Element { float64, complex128 };

// How integer entries enter the numpy code: only converted to float64
// (determinants, helper rates), or computed with in their own type first
// (the channel's outer product and squares, Sigma's 1 + Sigma_kk), which
// must neither overflow that type nor leave the range float64 holds exactly.
enum class Integers { converted, computed };

// An array of one or two dimensions, each no longer than kMaxOrder + 1:
// float64 and complex128 read in place, the other numeric dtypes converted
// into the argument's own storage, which is part of the object: a call
// allocates nothing for its arguments. Only what read() sets is read.
class ArrayArgument {
public:
    ArrayArgument() {}  // leaves the fields and the storage unwritten
    ArrayArgument(const ArrayArgument&) = delete;
    ArrayArgument& operator=(const ArrayArgument&) = delete;

    // False (no error set) unless `object` is an exact `ndarray` (or, where
    // `matrix_ok`, an exact np.matrix) of a numeric dtype in native byte
    // order, aligned, of one or two dimensions, and its integer entries fit
    // `integers`. Booleans are read only for Integers::converted.
    bool read(PyObject* object, const NumpyTypes& types, Integers integers,
              bool matrix_ok = false);

    Source source() const { return source_; }
    Element element() const { return element_; }
    // Whether numpy computes with the entries in single precision: the
    // float32 and complex64 sources.
    bool single_precision() const {
        return source_ == Source::float32 || source_ == Source::complex64;
    }
    // Whether numpy's promotion of this dtype with float32 stays in single
    // precision: float32 and complex64, and booleans and integers of up to
    // 16 bits, whose every value float32 holds exactly (int16 + float32 is
    // float32, int32 + float32 float64).
    bool single_with_float32() const {
        return single_precision() ||
               ((source_ == Source::integer || source_ == Source::boolean) && item_size_ <= 2);
    }
    // The precision numpy forms the first results from the entries in.
    kernels::Precision precision() const {
        return single_precision() ? kernels::Precision::single_precision
                                  : kernels::Precision::double_precision;
    }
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
    // Copies the entries at `base` of another dtype into storage_ as float64
    // or complex128, row by row; false for an integer out of range. `kind`
    // is the entry's letter in the buffer protocol's formats.
    bool convert(const char* base, char kind, std::size_t item, Integers integers);

    static constexpr std::size_t kMaxEntries =
        static_cast<std::size_t>(kernels::kMaxOrder + 1) * (kernels::kMaxOrder + 1);

    // None of these has an initialiser: zeroing them at every call costs
    // more than reading a small array.
    Source source_;
    Element element_;
    std::size_t item_size_;  // bytes per entry of the array as passed
    int ndim_;
    std::ptrdiff_t shape_[2];
    std::ptrdiff_t stride_[2];  // in entries of the data as read
    const void* data_;
    // The converted entries, as float64 or complex128 from the start.
    alignas(std::complex<double>) unsigned char storage_[kMaxEntries * sizeof(std::complex<double>)];
};

// Helper rates as np.append(inf, v) and np.isnan(v) read them: an array of
// float64, float32, integers or booleans, flat or an N x 1 column, or a list
// or tuple of numbers (read_number), all of which become the same float64
// values. At most kMaxOrder entries.
struct Rates {
    double values[kernels::kMaxOrder];
    std::ptrdiff_t size = 0;
    bool read(PyObject* object, const NumpyTypes& types);
    kernels::StridedVector<double> vector() const { return {values, size, 1}; }
};

// An exact Python float.
bool read_float(PyObject* object, double& value);
// A real number whose arithmetic with an np.float64 gives an np.float64 of
// the same value as with the float64 `value` (and whose comparisons with one
// compare `value`): an exact Python float or int, and where `types` is given
// np.float64, np.float32 and numpy's integer scalars; integers only up to
// 2^53 in magnitude, which float64 holds exactly.
bool read_number(PyObject* object, double& value, const NumpyTypes* types = nullptr);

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

// The entries of a non-empty one-dimensional complex64 array, of the exact
// type `ndarray`, in native byte order, read from the array's own fields.
// The array must outlive the view (an argument of the call does).
class Complex64Vector {
public:
    // False (no error set) for anything else.
    bool read(PyObject* object, PyTypeObject* ndarray);
    std::ptrdiff_t size() const { return size_; }
    std::complex<float> operator[](std::ptrdiff_t i) const;

private:
    const char* data_ = nullptr;
    std::ptrdiff_t size_ = 0;
    std::ptrdiff_t stride_ = 0;  // in bytes
};

// A fresh complex64 array of 2^order zeros, made as numpy's zeros makes it
// (the object the numpy code returns), and its storage to write: an exact
// `ndarray`, one-dimensional, C-contiguous, owning its data, writable.
struct Complex64Table {
    py::object array;
    std::complex<float>* entries = nullptr;
    // False, with the error cleared, when there is no memory for it: the
    // numpy code then meets the same lack.
    bool make(int order);
};

}  // namespace velmora::fastpath
