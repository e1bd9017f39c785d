#include "traceback.h"

#include <frameobject.h>

#include "source_listing.h"

namespace velmora::frame {

TracebackSite::TracebackSite(const char* file, const char* function_name)
    : file_(file), function_name_(function_name) {}

TracebackSite::~TracebackSite() {
    for (auto& entry : codes_) Py_XDECREF(entry.second);
}

PyCodeObject* TracebackSite::code_at(int line) {
    for (auto& entry : codes_) {
        if (entry.first == line) return entry.second;
    }
    PyCodeObject* code = PyCode_NewEmpty(file_, function_name_, line);
    if (code != nullptr) codes_.emplace_back(line, code);
    return code;
}

void TracebackSite::add_entry(int line, PyObject* globals) noexcept {
    // The exception is held aside while the entry is built, so that a
    // failure to build it cannot replace the exception being reported.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);

    PyObject* own_globals = nullptr;
    if (globals == nullptr) globals = own_globals = PyDict_New();
    PyCodeObject* code = globals ? code_at(line) : nullptr;
    PyFrameObject* frame =
        code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
    // Brings the listing back if linecache.clearcache() dropped it.
    register_source_listing(file_);
    Py_XDECREF(own_globals);
}

}  // namespace velmora::frame
