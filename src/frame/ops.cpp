#include "ops.h"

#include <chrono>
#include <limits>

namespace velmora::frame {

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw_python_error();
    return result != 0;
}

py::object compare(py::handle left, py::handle right, int op) {
    return steal(PyObject_RichCompare(left.ptr(), right.ptr(), op));
}

py::object power(py::handle base, py::handle exponent) {
    return steal(PyNumber_Power(base.ptr(), exponent.ptr(), Py_None));
}

py::object floor_divide(py::handle left, py::handle right) {
    return steal(PyNumber_FloorDivide(left.ptr(), right.ptr()));
}

py::object infinity() {
    return steal(PyFloat_FromDouble(std::numeric_limits<double>::infinity()));
}

py::object all_items() { return steal(PySlice_New(nullptr, nullptr, nullptr)); }

void check_signals() {
    // Other threads run first and the signal handlers after, so that a
    // signal sent while they ran (a timer thread's, say) stops the loop at
    // once instead of at the next check, which may come after the call.
    // Reading the clock costs more than the rest of the check, and a few
    // iterations take far less than the interval, so it is read every few
    // calls. One interval for all threads, as the interpreter's own: the
    // caller holds the interpreter lock, which guards both counters.
    using Clock = std::chrono::steady_clock;
    constexpr auto kSwitchInterval = std::chrono::milliseconds(5);
    constexpr unsigned kCallsPerClockRead = 16;
    static unsigned calls = 0;
    if (++calls >= kCallsPerClockRead) {
        calls = 0;
        static Clock::time_point last_switch = Clock::now();
        const Clock::time_point now = Clock::now();
        if (now - last_switch >= kSwitchInterval) {
            last_switch = now;
            Py_BEGIN_ALLOW_THREADS
            Py_END_ALLOW_THREADS
        }
    }
    if (PyErr_CheckSignals() < 0) throw_python_error();
}

py::object slice(py::handle start, py::handle stop) {
    return steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

void raise(py::handle exception) {
    PyObject* object = exception.ptr();
    if (PyExceptionInstance_Check(object)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(object)), object);
    } else if (PyExceptionClass_Check(object)) {
        PyErr_SetNone(object);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw_python_error();
}

}  // namespace velmora::frame
