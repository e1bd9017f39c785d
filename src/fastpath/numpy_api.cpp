// The core's one copy of numpy's C-API table and its import.
#define VELMORA_NUMPY_API_DEFINED_HERE
#include "fastpath/numpy_api.h"

#include "frame/errors.h"

namespace velmora::fastpath {

void import_numpy_api() {
    if (PyArray_API != nullptr) return;
    // Not import_array() or PyArray_ImportNumPyAPI(): on a failure they
    // print the error and set an ImportError in its place, which loses a
    // Ctrl-C and ends the process on a SystemExit.
    if (_import_array() < 0) {
        // The table found is kept even when the version checks refuse it.
        PyArray_API = nullptr;
        frame::throw_python_error();
    }
}

}  // namespace velmora::fastpath
