// The numpy a module loaded with: the identity guard (numpy's own module
// and attributes, unchanged since) and what the load takes from it.
#include "fastpath/numpy_at_load.h"

#include "fastpath/numpy_api.h"
// after numpy's array types, which it uses
#include <numpy/arrayscalars.h>

#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "frame/profiler.h"

namespace velmora::fastpath {

namespace {

PyObject* lookup(PyObject* dict, PyObject* name) { return PyDict_GetItemWithError(dict, name); }

// Whether `object`, bound to `name` in the namespace `dict` of numpy's
// module `owner` ("numpy", "numpy.linalg"), is numpy's own: for a submodule,
// the module numpy registered under that name; for anything else, an object
// that another of numpy's modules (the one defining it, or one importing it
// from there) binds to the same name. numpy's namespace itself is only where
// they were gathered, and what was patched into it before a velmora module
// loaded is in none of the others.
bool numpy_own(PyObject* dict, const std::string& owner, PyObject* name, PyObject* object) {
    PyObject* modules = PyImport_GetModuleDict();
    if (PyModule_Check(object)) {
        const std::string expected = owner + "." + PyUnicode_AsUTF8(name);
        PyObject* module_name = PyModule_GetNameObject(object);
        if (module_name == nullptr) return false;
        const bool named = PyUnicode_CompareWithASCIIString(module_name, expected.c_str()) == 0;
        Py_DECREF(module_name);
        return named && PyDict_GetItemString(modules, expected.c_str()) == object;
    }
    Py_ssize_t position = 0;
    PyObject *key, *module;
    while (PyDict_Next(modules, &position, &key, &module)) {
        if (!PyUnicode_Check(key) || !PyModule_Check(module)) continue;
        const char* module_name = PyUnicode_AsUTF8(key);
        if (module_name == nullptr) return false;
        if (std::strncmp(module_name, "numpy.", 6) != 0) continue;
        PyObject* namespace_dict = PyModule_GetDict(module);
        if (namespace_dict == dict) continue;
        if (PyDict_GetItemWithError(namespace_dict, name) == object) return true;
        if (PyErr_Occurred()) return false;
    }
    return false;
}

}  // namespace

bool NumpyAtLoad::refuse(std::string reason) {
    off_reason_ = std::move(reason);
    return false;
}

bool NumpyAtLoad::take(const frame::Global& np, Arithmetic arithmetic) {
    py::object numpy = py::reinterpret_steal<py::object>(PyImport_ImportModule("numpy"));
    if (!numpy) return refuse("numpy cannot be imported");
    PyObject* bound = np.peek();
    if (bound != numpy.ptr()) return refuse(std::string(np.text()) + " is not the numpy module");
    np_ = bound;
    // The result arrays are made through numpy's C API.
    import_numpy_api();
    for (const frame::GlobalAttribute* declared : np.attributes()) {
        const std::string& dotted = declared->path();
        const std::string shown = std::string(np.text()) + "." + dotted;
        PyObject* dict = PyModule_GetDict(bound);
        std::string owner = "numpy", path = dotted;
        std::size_t dot;
        while ((dot = path.find('.')) != std::string::npos) {
            PyObject* sub = lookup(dict, py::str(path.substr(0, dot)).ptr());
            if (sub == nullptr || !PyModule_Check(sub)) return refuse(shown + " is not numpy's own");
            dict = PyModule_GetDict(sub);
            owner += "." + path.substr(0, dot);
            path = path.substr(dot + 1);
        }
        PyObject* name = PyUnicode_InternFromString(path.c_str());  // kept: the guard uses it
        if (name == nullptr) return refuse("out of memory");
        PyObject* object = lookup(dict, name);
        if (object == nullptr || !numpy_own(dict, owner, name, object))
            return refuse(shown + " is not numpy's own");
        attributes_.push_back({dict, name, object});
        bool known = false;
        for (const Namespace& ns : namespaces_) known = known || ns.dict == dict;
        if (!known) namespaces_.push_back({dict});
    }
    // The objects below are numpy's own and are never rebound by anyone the
    // guard checks for, so they are taken once.
    py::object module = numpy;
    const auto keep = [&](const char* name) { return py::object(module.attr(name)).release().ptr(); };
    const auto keep_type = [&](const char* name) {
        PyObject* type = keep(name);
        return PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type) : nullptr;
    };
    types_.ndarray = keep_type("ndarray");
    types_.matrix = keep_type("matrix");
    types_.float64 = keep_type("float64");
    types_.float32 = keep_type("float32");
    const char* integers[] = {"byte", "ubyte", "short", "ushort", "intc",
                              "uintc", "int_", "uint", "longlong", "ulonglong"};
    static_assert(std::size(integers) == std::size(NumpyTypes{}.integers));
    for (std::size_t i = 0; i < std::size(integers); ++i) types_.integers[i] = keep_type(integers[i]);
    complex64_ = keep("complex64");
    geterr_ = keep("geterr");
    // numpy 2 keeps its error settings in a context variable; older ones
    // are asked at every use.
    py::object umath =
        py::reinterpret_steal<py::object>(PyImport_ImportModule("numpy._core._multiarray_umath"));
    drop_probe_error();
    if (umath && py::hasattr(umath, "_extobj_contextvar")) {
        py::object variable = umath.attr("_extobj_contextvar");
        if (PyContextVar_CheckExact(variable.ptr())) errstate_variable_ = variable.release().ptr();
    }
    // The scalars are read and made with their values in place.
    if (types_.ndarray == nullptr || types_.matrix == nullptr || types_.float64 == nullptr ||
        types_.float32 == nullptr || !PyType_Check(complex64_) ||
        types_.float64->tp_basicsize != sizeof(PyDoubleScalarObject) ||
        types_.float32->tp_basicsize != sizeof(PyFloatScalarObject) ||
        reinterpret_cast<PyTypeObject*>(complex64_)->tp_basicsize != sizeof(PyCFloatScalarObject))
        return refuse("numpy's scalars are not laid out as this build expects");
    for (PyTypeObject* integer : types_.integers) {
        if (integer == nullptr) return refuse("numpy's integer scalars are not as expected");
    }
    if (arithmetic == Arithmetic::unused) return true;
    probed_ = true;
    return find_arithmetic(module) || refuse("numpy's arithmetic is not one the kernels know");
}

void NumpyAtLoad::capture(const frame::Global& np, Arithmetic arithmetic) {
    // A load tried again after a failed one starts afresh.
    usable_ = probed_ = single_precision_channels_ = false;
    attributes_.clear();
    namespaces_.clear();
    try {
        usable_ = take(np, arithmetic);
    } catch (py::error_already_set& error) {
        if (must_propagate(error)) throw;
        usable_ = refuse(std::string("numpy could not be examined: ") + error.what());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        usable_ = refuse(std::string("numpy could not be examined: ") + error.what());
    }
    drop_probe_error();
}

// What is not an Exception (KeyboardInterrupt, SystemExit from a signal
// handler, GeneratorExit) asks the program to stop, and a MemoryError is the
// process's: neither says anything about numpy.
bool must_propagate(const py::error_already_set& error) {
    return !error.matches(PyExc_Exception) || error.matches(PyExc_MemoryError);
}

void drop_probe_error() {
    if (PyErr_Occurred() == nullptr) return;
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
        frame::throw_python_error();
    }
    PyErr_Clear();
}

// A namespace unchanged since the last check needs no lookups: one
// comparison per namespace instead of a lookup per attribute.
bool NumpyAtLoad::attributes_unchanged() const {
    bool unchanged = true;
    for (const Namespace& ns : namespaces_) unchanged = unchanged && ns.checked.current(ns.dict);
    if (unchanged) return true;
    for (const Attribute& a : attributes_) {
        if (PyDict_GetItem(a.dict, a.name) != a.object) return false;
    }
    for (Namespace& ns : namespaces_) ns.checked = frame::DictVersion(ns.dict);
    return true;
}

bool NumpyAtLoad::live(PyObject* np_now) const {
    if (!usable_ || np_now != np_ || !attributes_unchanged()) return false;
    // A profiler sees the numpy code's calls; the native one makes none.
    return !frame::thread_is_observed();
}

}  // namespace velmora::fastpath
