#include "source_listing.h"

#include <pybind11/pybind11.h>

#include <cstring>
#include <vector>

#include "pending_error.h"

namespace velmora::frame {

namespace py = pybind11;

namespace {

struct KeptListing {
    const char* file_name;
    PyObject* entry;  // owned, never released
};

// Made once per file and kept for the process's life: never destroyed, as
// nothing may touch Python objects when static objects die at exit.
std::vector<KeptListing>& kept_listings() {
    static auto& listings = *new std::vector<KeptListing>();
    return listings;
}

// linecache's entry for the listing: (size, None, lines, name).
py::object make_entry(const char* file_name, const SourceListing& listing) {
    auto text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(listing.text),
                             static_cast<Py_ssize_t>(listing.size), "replace"));
    auto lines = py::reinterpret_steal<py::object>(text ? PyUnicode_Splitlines(text.ptr(), 1)
                                                        : nullptr);
    if (!lines) return {};
    return py::reinterpret_steal<py::object>(Py_BuildValue(
        "(nOOs)", static_cast<Py_ssize_t>(listing.size), Py_None, lines.ptr(), file_name));
}

PyObject* kept_entry(const char* file_name) {
    for (const KeptListing& kept : kept_listings()) {
        if (std::strcmp(kept.file_name, file_name) == 0) return kept.entry;
    }
    return nullptr;
}

}  // namespace

void add_source_listing(const char* file_name, const SourceListing& listing) {
    if (kept_entry(file_name) == nullptr) {
        PendingError held;
        py::object entry = make_entry(file_name, listing);
        if (!entry) return;
        kept_listings().push_back({file_name, entry.release().ptr()});
    }
    register_source_listing(file_name);
}

void register_source_listing(const char* file_name) {
    PyObject* entry = kept_entry(file_name);
    if (entry == nullptr) return;
    PendingError held;
    auto linecache = py::reinterpret_steal<py::object>(PyImport_ImportModule("linecache"));
    auto cache = py::reinterpret_steal<py::object>(
        linecache ? PyObject_GetAttrString(linecache.ptr(), "cache") : nullptr);
    if (cache && PyDict_Check(cache.ptr()) &&
        PyDict_GetItemString(cache.ptr(), file_name) != entry) {
        PyDict_SetItemString(cache.ptr(), file_name, entry);
    }
}

}  // namespace velmora::frame
