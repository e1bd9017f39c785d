#include "fastpath/status.h"

namespace velmora::fastpath {

namespace {

constexpr const char* kKey = "velmora fast-path status";
constexpr const char* kCapsule = "velmora.fastpath.StatusSource";

// {dotted name: capsule of the StatusSource}, made on first need.
PyObject* registry(bool create) {
    PyObject* interpreter = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (interpreter == nullptr) return nullptr;
    PyObject* sources = PyDict_GetItemString(interpreter, kKey);
    if (sources != nullptr || !create) return sources;
    sources = PyDict_New();
    if (sources == nullptr) return nullptr;
    const int stored = PyDict_SetItemString(interpreter, kKey, sources);
    Py_DECREF(sources);
    return stored == 0 ? sources : nullptr;
}

}  // namespace

void publish_status(const char* dotted_name, const StatusSource& source) noexcept {
    PyObject* sources = registry(true);
    PyObject* capsule =
        sources == nullptr
            ? nullptr
            : PyCapsule_New(const_cast<void*>(static_cast<const void*>(&source)), kCapsule, nullptr);
    if (capsule != nullptr) {
        PyDict_SetItemString(sources, dotted_name, capsule);
        Py_DECREF(capsule);
    }
    PyErr_Clear();
}

py::dict gather_status() {
    py::dict status;
    PyObject* sources = registry(false);
    if (sources == nullptr) return status;
    // A copy of the entries: a report may run code that loads a module.
    auto entries = py::reinterpret_steal<py::list>(PyDict_Items(sources));
    if (!entries) throw py::error_already_set();
    for (py::handle entry : entries) {
        py::handle name = entry[py::int_(0)], capsule = entry[py::int_(1)];
        auto* source =
            static_cast<const StatusSource*>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
        if (source == nullptr) throw py::error_already_set();
        status[name] = source->report();
    }
    return status;
}

}  // namespace velmora::fastpath
