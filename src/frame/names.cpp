#include "names.h"

#include "module.h"

namespace velmora::frame {

namespace {

[[noreturn]] void throw_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_python_error();
}

}  // namespace

Value Value::attr(const char* name) const {
    return steal(PyObject_GetAttrString(ptr(), name));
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
