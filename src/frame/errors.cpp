#include "errors.h"

#include <new>

namespace velmora::frame {

void throw_python_error() { throw py::error_already_set(); }

py::object steal(PyObject* new_reference) {
    if (new_reference == nullptr) throw_python_error();
    return py::reinterpret_steal<py::object>(new_reference);
}

void restore_python_error() noexcept {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {  // the caller has let a forced unwind pass
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in velmora");
    }
}

void prepare_error_handling() {
    // An error_already_set takes the interpreter lock through pybind11's
    // internals when it is destroyed, and pybind11 makes those on first
    // need. Made there at the recursion limit they fail, and formatting that
    // failure recurses without end; taking the lock once now makes them.
    py::gil_scoped_acquire internals_made_now;
}

}  // namespace velmora::frame
