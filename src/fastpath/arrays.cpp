#include "fastpath/arrays.h"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NO_IMPORT_ARRAY
#include <numpy/ndarraytypes.h>
// after ndarraytypes.h, whose types it uses
#include <numpy/arrayscalars.h>

#include <cstdint>
#include <cstring>

namespace velmora::fastpath {

ArrayArgument::~ArrayArgument() {
    if (held_) PyBuffer_Release(&view_);
}

Complex64Vector::~Complex64Vector() {
    if (held_) PyBuffer_Release(&view_);
}

bool Complex64Vector::read(PyObject* object, PyTypeObject* ndarray) {
    if (Py_TYPE(object) != ndarray) return false;
    if (PyObject_GetBuffer(object, &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    held_ = true;
    return view_.format != nullptr && std::strcmp(view_.format, "Zf") == 0 && view_.ndim == 1 &&
           view_.shape[0] >= 1 && view_.itemsize == sizeof(std::complex<float>);
}

std::complex<float> Complex64Vector::operator[](std::ptrdiff_t i) const {
    float parts[2];
    std::memcpy(parts, static_cast<const char*>(view_.buf) + i * view_.strides[0], sizeof parts);
    return {parts[0], parts[1]};
}

namespace {

// The largest integer entry that `integers` allows in a type of `item` bytes:
// for Integers::computed, one whose square plus itself plus 1 still fits the
// signed type of that size (np.outer, |h_k| ** 2 and 1 + Sigma_kk are
// computed in the array's own type) and whose square float64 holds exactly.
std::int64_t integer_limit(std::size_t item, Integers integers) {
    if (integers == Integers::converted) return std::int64_t{1} << 53;
    const int bits = static_cast<int>(8 * item - 1) / 2 - 1;
    return std::int64_t{1} << (bits < 26 ? bits : 26);
}

// One integer entry of `item` bytes at `at`, signed or not; false for one
// beyond `limit` in magnitude.
bool integer_entry(const char* at, std::size_t item, bool is_signed, std::int64_t limit,
                   double& value) {
    std::int64_t n;
    if (is_signed) {
        switch (item) {
            case 1: { std::int8_t v; std::memcpy(&v, at, 1); n = v; break; }
            case 2: { std::int16_t v; std::memcpy(&v, at, 2); n = v; break; }
            case 4: { std::int32_t v; std::memcpy(&v, at, 4); n = v; break; }
            case 8: { std::int64_t v; std::memcpy(&v, at, 8); n = v; break; }
            default: return false;
        }
    } else {
        std::uint64_t u;
        switch (item) {
            case 1: { std::uint8_t v; std::memcpy(&v, at, 1); u = v; break; }
            case 2: { std::uint16_t v; std::memcpy(&v, at, 2); u = v; break; }
            case 4: { std::uint32_t v; std::memcpy(&v, at, 4); u = v; break; }
            case 8: { std::uint64_t v; std::memcpy(&v, at, 8); u = v; break; }
            default: return false;
        }
        if (u > static_cast<std::uint64_t>(limit)) return false;
        n = static_cast<std::int64_t>(u);
    }
    if (n > limit || n < -limit) return false;
    value = static_cast<double>(n);
    return true;
}

}  // namespace

bool ArrayArgument::read(PyObject* object, const NumpyTypes& types, Integers integers,
                         bool matrix_ok) {
    if (Py_TYPE(object) != types.ndarray && !(matrix_ok && Py_TYPE(object) == types.matrix))
        return false;
    if (PyObject_GetBuffer(object, &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    held_ = true;
    if (view_.format == nullptr || view_.ndim < 1 || view_.ndim > 2) return false;
    const char* format = view_.format;
    const bool complex_entries = format[0] == 'Z';
    const char kind = complex_entries ? format[1] : format[0];
    if (kind == '\0' || format[complex_entries ? 2 : 1] != '\0') return false;
    std::size_t item;
    switch (kind) {
        case 'd': item = complex_entries ? sizeof(std::complex<double>) : sizeof(double); break;
        case 'f': item = complex_entries ? sizeof(std::complex<float>) : sizeof(float); break;
        case '?': case 'b': case 'B': case 'h': case 'H': case 'i': case 'I': case 'l': case 'L':
        case 'q': case 'Q':
            if (complex_entries) return false;
            item = static_cast<std::size_t>(view_.itemsize);
            break;
        default: return false;
    }
    if (view_.itemsize != static_cast<Py_ssize_t>(item)) return false;
    // Read in place only as doubles; other dtypes are copied entry by entry.
    if (kind == 'd' && reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) != 0)
        return false;
    ndim_ = view_.ndim;
    for (int axis = 0; axis < ndim_; ++axis) {
        const Py_ssize_t length = view_.shape[axis], stride = view_.strides[axis];
        if (length < 0 || length > kernels::kMaxOrder + 1) return false;
        if (stride % static_cast<Py_ssize_t>(item) != 0) return false;
        shape_[axis] = length;
        stride_[axis] = stride / static_cast<Py_ssize_t>(item);
    }
    element_ = complex_entries ? Element::complex128 : Element::float64;
    if (kind == 'd') {
        source_ = complex_entries ? Source::complex128 : Source::float64;
        data_ = view_.buf;
        return true;
    }
    source_ = kind == 'f' ? (complex_entries ? Source::complex64 : Source::float32)
              : kind == '?' ? Source::boolean
                            : Source::integer;
    if (source_ == Source::boolean && integers == Integers::computed) return false;
    return convert(kind, item, integers);
}

bool ArrayArgument::convert(char kind, std::size_t item, Integers integers) {
    const std::ptrdiff_t rows = shape_[0], columns = ndim_ == 2 ? shape_[1] : 1;
    const std::ptrdiff_t row_stride = stride_[0], column_stride = ndim_ == 2 ? stride_[1] : 0;
    const bool is_signed = kind == 'b' || kind == 'h' || kind == 'i' || kind == 'l' || kind == 'q';
    const std::int64_t limit = integer_limit(item, integers);
    const char* base = static_cast<const char*>(view_.buf);
    storage_.reset(new std::complex<double>[static_cast<std::size_t>(rows * columns)]);
    // Real entries are stored as doubles from the start of the same storage.
    double* reals = reinterpret_cast<double*>(storage_.get());
    std::complex<double>* complexes = storage_.get();
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        for (std::ptrdiff_t j = 0; j < columns; ++j) {
            const char* at = base + (i * row_stride + j * column_stride) * static_cast<std::ptrdiff_t>(item);
            const std::ptrdiff_t to = i * columns + j;
            if (source_ == Source::complex64) {
                float parts[2];
                std::memcpy(parts, at, sizeof parts);
                complexes[to] = {parts[0], parts[1]};
            } else if (source_ == Source::float32) {
                float value;
                std::memcpy(&value, at, sizeof value);
                reals[to] = value;
            } else if (source_ == Source::boolean) {
                reals[to] = *at != 0 ? 1.0 : 0.0;
            } else if (!integer_entry(at, item, is_signed, limit, reals[to])) {
                return false;
            }
        }
    }
    data_ = element_ == Element::complex128 ? static_cast<const void*>(complexes)
                                            : static_cast<const void*>(reals);
    stride_[0] = columns;
    stride_[1] = 1;
    return true;
}

// Integers up to 2^53 in magnitude convert to float64 exactly, whichever
// way numpy converts them.
bool read_number(PyObject* item, double& value, const NumpyTypes* types) {
    PyTypeObject* type = Py_TYPE(item);
    if (type == &PyFloat_Type || (types != nullptr && type == types->float64)) {
        value = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (types != nullptr && type == types->float32) {
        value = reinterpret_cast<PyFloatScalarObject*>(item)->obval;
        return true;
    }
    bool integer = type == &PyLong_Type;
    if (types != nullptr) {
        for (PyTypeObject* numpy_integer : types->integers) integer = integer || type == numpy_integer;
    }
    if (!integer) return false;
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

bool Rates::read(PyObject* object, const NumpyTypes& types) {
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        const Py_ssize_t length = PySequence_Fast_GET_SIZE(object);
        if (length > kernels::kMaxOrder) return false;
        PyObject** items = PySequence_Fast_ITEMS(object);
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (!read_number(items[i], values[i], &types)) return false;
        }
        size = length;
        return true;
    }
    ArrayArgument array;
    if (!array.read(object, types, Integers::converted) || array.element() != Element::float64 ||
        !(array.is_vector() || array.is_column()) || array.shape(0) > kernels::kMaxOrder)
        return false;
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
