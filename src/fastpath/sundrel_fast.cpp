#include "fastpath/sundrel_fast.h"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NO_IMPORT_ARRAY
#include <numpy/ndarraytypes.h>
// after ndarraytypes.h, whose types it uses
#include <numpy/arrayscalars.h>
#include <numpy/npy_math.h>

#include <cmath>
#include <complex>
#include <cstring>

#include "frame/profiler.h"
#include "kernels/fp_flags.h"

namespace velmora::fastpath {

namespace {

// Buffers of exported arrays are released on every exit.
struct HeldBuffer {
    Py_buffer view{};
    bool held = false;
    ~HeldBuffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// The margin as numpy converts a Python scalar for complex64 arithmetic:
// rounded to a float. Limited to sizes far from the float range.
bool read_margin(PyObject* object, float& margin) {
    double value;
    if (PyFloat_CheckExact(object)) {
        value = PyFloat_AS_DOUBLE(object);
    } else if (PyLong_CheckExact(object)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow != 0 || (n == -1 && PyErr_Occurred()) || n > (1LL << 24) || n < -(1LL << 24)) {
            PyErr_Clear();
            return false;
        }
        value = static_cast<double>(n);
    } else {
        return false;
    }
    if (!(std::fabs(value) <= 1e30)) return false;
    margin = static_cast<float>(value);
    return true;
}

// np.complex64 scalars order their values by real part, then imaginary part.
bool greater(std::complex<float> a, std::complex<float> b) {
    return a.real() > b.real() || (a.real() == b.real() && a.imag() > b.imag());
}

}  // namespace

void SundrelFastPaths::capture() noexcept {
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy != nullptr) {
        PyObject* ndarray = PyObject_GetAttrString(numpy, "ndarray");
        PyObject* complex64 = PyObject_GetAttrString(numpy, "complex64");
        // Kept for the life of the process, as numpy's own types are.
        if (ndarray != nullptr && complex64 != nullptr && PyType_Check(ndarray) &&
            PyType_Check(complex64) &&
            reinterpret_cast<PyTypeObject*>(complex64)->tp_basicsize ==
                sizeof(PyCFloatScalarObject)) {
            ndarray_ = reinterpret_cast<PyTypeObject*>(ndarray);
            complex64_ = reinterpret_cast<PyTypeObject*>(complex64);
        } else {
            Py_XDECREF(ndarray);
            Py_XDECREF(complex64);
        }
        Py_DECREF(numpy);
    }
    PyErr_Clear();
}

std::optional<py::object> SundrelFastPaths::negated_max_less(py::handle v_badness,
                                                             py::handle d_margin) const {
    if (complex64_ == nullptr || Py_TYPE(v_badness.ptr()) != ndarray_ ||
        frame::thread_is_observed()) {
        return std::nullopt;
    }
    float margin;
    if (!read_margin(d_margin.ptr(), margin)) return std::nullopt;
    HeldBuffer buffer;
    if (PyObject_GetBuffer(v_badness.ptr(), &buffer.view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    buffer.held = true;
    const Py_buffer& view = buffer.view;
    if (view.format == nullptr || std::strcmp(view.format, "Zf") != 0 || view.ndim != 1 ||
        view.shape[0] < 1 || view.itemsize != sizeof(std::complex<float>) ||
        view.strides[0] % static_cast<Py_ssize_t>(sizeof(float)) != 0) {
        return std::nullopt;
    }
    const char* data = static_cast<const char*>(view.buf);
    std::complex<float> best;
    {
        kernels::FpFlagWatch watch;
        for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
            float parts[2];
            std::memcpy(parts, data + i * view.strides[0], sizeof parts);
            if (!std::isfinite(parts[0]) || !std::isfinite(parts[1])) return std::nullopt;
            // The array less the margin, element by element in single precision.
            const std::complex<float> value{parts[0] - margin, parts[1] - 0.0f};
            if (i == 0 || greater(value, best)) best = value;
        }
        if (watch.trouble()) return std::nullopt;
    }
    PyObject* result = complex64_->tp_alloc(complex64_, 0);
    if (result == nullptr) throw py::error_already_set();
    auto& value = reinterpret_cast<PyCFloatScalarObject*>(result)->obval;
    npy_csetrealf(&value, -best.real());
    npy_csetimagf(&value, -best.imag());
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace velmora::fastpath
