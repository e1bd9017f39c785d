// velmora._native: diagnostics of the extension modules that stay out of
// their own namespaces.
#include "fastpath/status.h"
#include "frame/errors.h"

namespace {

PyObject* status(PyObject*, PyObject*) {
    PyObject* result = nullptr;
    velmora::frame::catch_python_error(
        [&] { result = velmora::fastpath::gather_status().release().ptr(); });
    return result;
}

PyMethodDef methods[] = {
    {"status", status, METH_NOARGS,
     "status()\n--\n\n"
     "The fast paths of every velmora module loaded so far: a dict from the\n"
     "module's dotted name to {'fast_paths': on since the module loaded,\n"
     "'live': on for a call made now (numpy as loaded, no profiler),\n"
     "'determinant_route': how the native determinants round, 'off_reason':\n"
     "why they are off, or None}."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_native",
                          "Diagnostics of velmora's extension modules.", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__native() { return PyModule_Create(&definition); }
