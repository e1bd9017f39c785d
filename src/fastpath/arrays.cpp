/*
 * Turns the Python arguments of a fast path into plain C++ values, or returns false without
 * leaving a Python error set. Arrays are judged from their type, dtype, shape and strides before
 * an entry is touched; ArrayArgument::read then either points at the array's own doubles or has
 * convert() copy the entries into storage inside the object. Rates::read takes lists and tuples
 * through read_number and everything else through an ArrayArgument, so both routes end in the same
 * float64 values. A refused read may leave fields partly written, so results are for use only
 * after true.
 */
#include "fastpath/arrays.h"

#include "fastpath/numpy_api.h"
// after numpy's array types, which it uses
#include <numpy/arrayscalars.h>

#include <cstdint>
#include <cstring>

namespace velmora::fastpath {

// The fields are written only after every check has passed, so a refused object leaves the view as
// it was. Alignment is not checked, because operator[] copies bytes. The view holds no reference
// to the array.
bool Complex64Vector::read(PyObject* object, PyTypeObject* ndarray) {
    if (Py_TYPE(object) != ndarray) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const PyArray_Descr* descr = PyArray_DESCR(array);
    if (descr->type_num != NPY_CFLOAT || !PyArray_ISNBO(descr->byteorder) ||
        PyArray_NDIM(array) != 1 || PyArray_DIMS(array)[0] < 1)
        return false;
    data_ = static_cast<const char*>(PyArray_DATA(array));
    size_ = PyArray_DIMS(array)[0];
    stride_ = PyArray_STRIDES(array)[0];
    return true;
}

// `i` must lie in 0 to size() - 1; nothing checks it. The stride is in bytes and may be negative:
// for a reversed contiguous array it is -8, and entry 2 lies 16 bytes before data_.
std::complex<float> Complex64Vector::operator[](std::ptrdiff_t i) const {
    float parts[2];
    // memcpy, since strided data need not be aligned for float.
    std::memcpy(parts, data_ + i * stride_, sizeof parts);
    return {parts[0], parts[1]};
}

namespace {

// The largest integer entry that `integers` allows in a type of `item` bytes:
// for Integers::computed, one whose square plus itself plus 1 still fits the
// signed type of that size (np.outer, |h_k| ** 2 and 1 + Sigma_kk are
// computed in the array's own type) and whose square float64 holds exactly.
std::int64_t integer_limit(std::size_t item, Integers integers) {
    if (integers == Integers::converted) return std::int64_t{1} << 53;
    // One byte gives 7 / 2 - 1 = 2, so the limit is 4, and 16 + 4 + 1 = 21 fits int8. Two bytes
    // give 2^6 and four give 2^14. Eight would give 2^30, whose square passes 2^53, hence the cap
    // at 2^26.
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
        // Compared while still unsigned: 2^64 - 1 cast to int64 first would become -1 and pass the
        // range test below.
        if (u > static_cast<std::uint64_t>(limit)) return false;
        n = static_cast<std::int64_t>(u);
    }
    if (n > limit || n < -limit) return false;
    value = static_cast<double>(n);
    return true;
}

// The entry kind and size of numpy's type number `type`, in the letters of
// the buffer protocol's formats; false for a type the fast paths do not read.
bool entry_kind(int type, char& kind, bool& complex_entries, std::size_t& item) {
    // Real types return straight from the switch; the two complex ones break out of it to have
    // this flag set. Sizes come from sizeof because a C long differs between platforms.
    complex_entries = false;
    switch (type) {
        case NPY_DOUBLE: kind = 'd'; item = sizeof(double); return true;
        case NPY_CDOUBLE: kind = 'd'; item = sizeof(std::complex<double>); break;
        case NPY_FLOAT: kind = 'f'; item = sizeof(float); return true;
        case NPY_CFLOAT: kind = 'f'; item = sizeof(std::complex<float>); break;
        case NPY_BOOL: kind = '?'; item = sizeof(npy_bool); return true;
        case NPY_BYTE: kind = 'b'; item = sizeof(npy_byte); return true;
        case NPY_UBYTE: kind = 'B'; item = sizeof(npy_ubyte); return true;
        case NPY_SHORT: kind = 'h'; item = sizeof(npy_short); return true;
        case NPY_USHORT: kind = 'H'; item = sizeof(npy_ushort); return true;
        case NPY_INT: kind = 'i'; item = sizeof(npy_int); return true;
        case NPY_UINT: kind = 'I'; item = sizeof(npy_uint); return true;
        case NPY_LONG: kind = 'l'; item = sizeof(npy_long); return true;
        case NPY_ULONG: kind = 'L'; item = sizeof(npy_ulong); return true;
        case NPY_LONGLONG: kind = 'q'; item = sizeof(npy_longlong); return true;
        case NPY_ULONGLONG: kind = 'Q'; item = sizeof(npy_ulonglong); return true;
        default: return false;
    }
    complex_entries = true;
    return true;
}

}  // namespace

bool ArrayArgument::read(PyObject* object, const NumpyTypes& types, Integers integers,
                         bool matrix_ok) {
    if (Py_TYPE(object) != types.ndarray && !(matrix_ok && Py_TYPE(object) == types.matrix))
        return false;
    // An exact ndarray (or np.matrix, which adds no storage of its own): its
    // fields say what a buffer export would, without the export's format
    // string and its cache.
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const PyArray_Descr* descr = PyArray_DESCR(array);
    char kind;
    bool complex_entries;
    std::size_t item;
    if (!entry_kind(descr->type_num, kind, complex_entries, item) ||
        !PyArray_ISNBO(descr->byteorder))
        return false;
    item_size_ = item;
    ndim_ = PyArray_NDIM(array);
    // Must precede the loop below, as shape_ and stride_ hold two axes only. Zero-dimensional
    // arrays are refused too.
    if (ndim_ < 1 || ndim_ > 2) return false;
    const void* storage = PyArray_DATA(array);
    // Read in place only as doubles; other dtypes are copied entry by entry.
    if (kind == 'd' && reinterpret_cast<std::uintptr_t>(storage) % alignof(double) != 0)
        return false;
    for (int axis = 0; axis < ndim_; ++axis) {
        const npy_intp length = PyArray_DIMS(array)[axis], stride = PyArray_STRIDES(array)[axis];
        // This bound is what keeps convert() inside storage_, which has room for (kMaxOrder + 1)
        // squared complex entries. A length of zero passes.
        if (length < 0 || length > kernels::kMaxOrder + 1) return false;
        // Strides are kept in whole entries, so a float64 field of a 12-byte record (12 % 8 = 4)
        // is refused, while a reversed float64 array, at -8 bytes, becomes -1.
        if (stride % static_cast<npy_intp>(item) != 0) return false;
        shape_[axis] = length;
        stride_[axis] = stride / static_cast<npy_intp>(item);
    }
    element_ = complex_entries ? Element::complex128 : Element::float64;
    if (kind == 'd') {
        source_ = complex_entries ? Source::complex128 : Source::float64;
        // The view now borrows the array's memory, so the array must outlive this object.
        data_ = storage;
        return true;
    }
    source_ = kind == 'f' ? (complex_entries ? Source::complex64 : Source::float32)
              : kind == '?' ? Source::boolean
                            : Source::integer;
    // numpy adds and multiplies booleans as logical or and and, which arithmetic on 0.0 and 1.0
    // would not reproduce.
    if (source_ == Source::boolean && integers == Integers::computed) return false;
    return convert(static_cast<const char*>(storage), kind, item, integers);
}

bool ArrayArgument::convert(const char* base, char kind, std::size_t item, Integers integers) {
    // For one dimension shape_[1] and stride_[1] were never set, so they are not read here; the
    // vector is treated as a single column.
    const std::ptrdiff_t rows = shape_[0], columns = ndim_ == 2 ? shape_[1] : 1;
    const std::ptrdiff_t row_stride = stride_[0], column_stride = ndim_ == 2 ? stride_[1] : 0;
    const bool is_signed = kind == 'b' || kind == 'h' || kind == 'i' || kind == 'l' || kind == 'q';
    const std::int64_t limit = integer_limit(item, integers);
    // Real entries are stored as doubles from the start of the same storage.
    double* reals = reinterpret_cast<double*>(storage_);
    auto* complexes = reinterpret_cast<std::complex<double>*>(storage_);
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        for (std::ptrdiff_t j = 0; j < columns; ++j) {
            // Source strides are honoured and the copy is packed by rows. In a Fortran-ordered 2 x
            // 3 int16 array the strides are 1 and 2, so entry (1, 0) is read at byte 2 and written
            // to index 3.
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
    // data_ points into this same object from here on, which is one reason ArrayArgument cannot be
    // copied. The strides must change with it, since they still describe the source array.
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
    // np.float64 derives from Python's float and keeps its value in the same place, so one macro
    // reads both.
    if (type == &PyFloat_Type || (types != nullptr && type == types->float64)) {
        value = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (types != nullptr && type == types->float32) {
        value = reinterpret_cast<PyFloatScalarObject*>(item)->obval;
        return true;
    }
    // Exact types only, so a Python bool, a subclass of int, is refused.
    bool integer = type == &PyLong_Type;
    if (types != nullptr) {
        for (PyTypeObject* numpy_integer : types->integers) integer = integer || type == numpy_integer;
    }
    if (!integer) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(item, &overflow);
    // Overflow is reported through the flag without an exception, while -1 is also a valid value,
    // so it counts as a failure only with an error pending.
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
        // Checked before the loop because `values` is a fixed array. An empty sequence is accepted
        // with size 0.
        if (length > kernels::kMaxOrder) return false;
        PyObject** items = PySequence_Fast_ITEMS(object);
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (!read_number(items[i], values[i], &types)) return false;
        }
        size = length;
        return true;
    }
    ArrayArgument array;
    // read() must come first, as the other tests use fields it sets. The length is tested again
    // because ArrayArgument allows kMaxOrder + 1 entries, one more than `values` holds.
    if (!array.read(object, types, Integers::converted) || array.element() != Element::float64 ||
        !(array.is_vector() || array.is_column()) || array.shape(0) > kernels::kMaxOrder)
        return false;
    const auto v = array.vector<double>();
    // Copied out because `array`, and any converted entries inside it, end with this call.
    for (std::ptrdiff_t i = 0; i < v.size; ++i) values[i] = v[i];
    size = v.size;
    return true;
}

bool read_float(PyObject* object, double& value) {
    // np.float64 is refused here, unlike in read_number with `types`.
    if (!PyFloat_CheckExact(object)) return false;
    value = PyFloat_AS_DOUBLE(object);
    return true;
}

bool Complex64Table::make(int order) {
    // The shift is done in npy_intp, not int; order 3 gives 8 entries. `order` must be
    // non-negative and below that type's width.
    npy_intp length = npy_intp{1} << order;
    // The array np.zeros(length, dtype=np.complex64) makes, by the same
    // function of numpy's, without its argument parsing.
    PyObject* made = PyArray_Zeros(1, &length, PyArray_DescrFromType(NPY_CFLOAT), 0);
    // PyArray_Zeros takes over the descriptor's reference even on failure, so only the error needs
    // clearing.
    if (made == nullptr) {
        PyErr_Clear();
        return false;
    }
    // The new reference is handed over without an increment. `entries` is a bare pointer into the
    // array and is valid only while something keeps that array alive.
    array = py::reinterpret_steal<py::object>(made);
    entries = static_cast<std::complex<float>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(made)));
    return true;
}

}  // namespace velmora::fastpath
