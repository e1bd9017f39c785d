#include "source_listing.h"

#include <Python.h>

namespace velmora::frame {

namespace {

// linecache's entry for the listing, made once: (size, None, lines, name).
PyObject* make_entry(const char* file_name) {
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(source_listing), static_cast<Py_ssize_t>(source_listing_size),
                                          "replace");
    if (text == nullptr) return nullptr;
    PyObject* lines = PyUnicode_Splitlines(text, 1);
    Py_DECREF(text);
    if (lines == nullptr) return nullptr;
    PyObject* entry = Py_BuildValue("(nOOs)", static_cast<Py_ssize_t>(source_listing_size), Py_None,
                                    lines, file_name);
    Py_DECREF(lines);
    return entry;
}

}  // namespace

void register_source_listing(const char* file_name) noexcept {
    static PyObject* entry = nullptr;  // kept for the process's life
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (entry == nullptr) entry = make_entry(file_name);
    PyObject* linecache = entry ? PyImport_ImportModule("linecache") : nullptr;
    PyObject* cache = linecache ? PyObject_GetAttrString(linecache, "cache") : nullptr;
    if (cache != nullptr && PyDict_Check(cache)) {
        PyObject* current = PyDict_GetItemString(cache, file_name);
        if (current != entry) PyDict_SetItemString(cache, file_name, entry);
    }
    Py_XDECREF(cache);
    Py_XDECREF(linecache);
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

}  // namespace velmora::frame
