#include "traceback.h"

#include <frameobject.h>

#include "pending_error.h"
#include "source_listing.h"

namespace velmora::frame {

namespace py = pybind11;

TracebackSite::TracebackSite(const char* file, const char* function_name)
    : file_(file), function_name_(function_name) {}

PyCodeObject* TracebackSite::code_at(int line) {
    for (auto& entry : codes_) {
        if (entry.first == line) return reinterpret_cast<PyCodeObject*>(entry.second.ptr());
    }
    PyCodeObject* code = PyCode_NewEmpty(file_, function_name_, line);
    if (code != nullptr) {
        codes_.emplace_back(line,
                            py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code)));
    }
    return code;
}

void TracebackSite::add_entry(int line, PyObject* globals) {
    py::object frame;
    {
        // The exception is held aside while the entry is built, so that a
        // failure to build it cannot replace the exception being reported.
        PendingError held;
        py::object own_globals;
        if (globals == nullptr) {
            own_globals = py::reinterpret_steal<py::object>(PyDict_New());
            globals = own_globals.ptr();
        }
        PyCodeObject* code = globals ? code_at(line) : nullptr;
        if (code != nullptr) {
            frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(
                PyFrame_New(PyThreadState_Get(), code, globals, nullptr)));
        }
    }
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    // Brings the listing back if linecache.clearcache() dropped it.
    register_source_listing(file_);
}

}  // namespace velmora::frame
