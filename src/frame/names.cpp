#include "names.h"

#include "module.h"

#include <unordered_map>

namespace velmora::frame {

namespace {

[[noreturn]] void throw_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_python_error();
}

}  // namespace

namespace {

// Attribute names are string literals of the module sources; each is made
// into an interned str once, keyed by the literal's address.
PyObject* interned_name(const char* name) {
    static std::unordered_map<const char*, PyObject*> names;  // kept for the process's life
    auto found = names.find(name);
    if (found != names.end()) return found->second;
    PyObject* interned = PyUnicode_InternFromString(name);
    if (interned == nullptr) throw_python_error();
    names.emplace(name, interned);
    return interned;
}

}  // namespace

Value Value::attr(const char* name) const {
    return steal(PyObject_GetAttr(ptr(), interned_name(name)));
}

Global::Global(Module& module, const char* name) : module_(module), text_(name) {
    module.add_global(*this);
}

void Global::intern() {
    if (name_ == nullptr) name_ = steal(PyUnicode_InternFromString(text_)).release().ptr();
}

PyObject* Global::peek() const { return PyDict_GetItem(module_.dict(), name_); }

Value Global::operator()() const {
    PyObject* value = PyDict_GetItemWithError(module_.dict(), name_);
    if (value == nullptr) {
        if (PyErr_Occurred()) throw_python_error();
        value = PyDict_GetItemWithError(module_.builtins_dict(), name_);
        if (value == nullptr) {
            if (PyErr_Occurred()) throw_python_error();
            throw_name_error(name_);
        }
    }
    return py::reinterpret_borrow<py::object>(value);
}

Builtin::Builtin(Module& module, const char* name) : text_(name) { module.add_builtin(*this); }

void Builtin::take(PyObject* builtins) {
    py::object name = steal(PyUnicode_InternFromString(text_));
    PyObject* value = PyObject_GetAttr(builtins, name.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Clear();
        throw_name_error(name.ptr());
    }
    Py_XSETREF(object_, value);
}

}  // namespace velmora::frame
