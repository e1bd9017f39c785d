#include "source_listing.h"

#include <pybind11/pybind11.h>

#include "pending_error.h"

namespace velmora::frame {

namespace py = pybind11;

namespace {

// linecache's entry for the listing: (size, None, lines, name).
py::object make_entry(const char* file_name) {
    auto text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(source_listing),
                             static_cast<Py_ssize_t>(source_listing_size), "replace"));
    auto lines = py::reinterpret_steal<py::object>(text ? PyUnicode_Splitlines(text.ptr(), 1)
                                                        : nullptr);
    if (!lines) return {};
    return py::reinterpret_steal<py::object>(
        Py_BuildValue("(nOOs)", static_cast<Py_ssize_t>(source_listing_size), Py_None,
                      lines.ptr(), file_name));
}

}  // namespace

void register_source_listing(const char* file_name) noexcept {
    // Made once and kept for the process's life: never destroyed, as
    // nothing may touch Python objects when static objects die at exit.
    static py::object& entry = *new py::object();
    PendingError held;
    if (!entry) entry = make_entry(file_name);
    if (!entry) return;
    auto linecache = py::reinterpret_steal<py::object>(PyImport_ImportModule("linecache"));
    auto cache = py::reinterpret_steal<py::object>(
        linecache ? PyObject_GetAttrString(linecache.ptr(), "cache") : nullptr);
    if (cache && PyDict_Check(cache.ptr()) &&
        PyDict_GetItemString(cache.ptr(), file_name) != entry.ptr()) {
        PyDict_SetItemString(cache.ptr(), file_name, entry.ptr());
    }
}

}  // namespace velmora::frame
