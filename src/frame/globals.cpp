#include "globals.h"

#include "module.h"

namespace velmora::frame {

namespace {

[[noreturn]] void throw_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_python_error();
}

}  // namespace

Global::Global(Module& module, const char* name) : module_(module), text_(name) {
    module.add_global(*this);
}

void Global::intern() {
    if (name_ == nullptr) name_ = steal(PyUnicode_InternFromString(text_)).release().ptr();
}

PyObject* Global::remembered() const {
    return binding_ != nullptr && binding_version_.current(module_.dict()) ? binding_ : nullptr;
}

void Global::remember(PyObject* value, const DictVersion& before) const {
    // A lookup that ran code which changed the namespace is not remembered.
    if (DictVersion(module_.dict()) == before) {
        binding_ = value;
        binding_version_ = before;
    }
}

PyObject* Global::peek() const {
    if (PyObject* value = remembered()) return value;
    const DictVersion before(module_.dict());
    PyObject* value = PyDict_GetItem(module_.dict(), name_);
    if (value != nullptr) remember(value, before);
    return value;
}

Value Global::operator()() const {
    if (PyObject* value = remembered()) return py::reinterpret_borrow<py::object>(value);
    const DictVersion before(module_.dict());
    PyObject* value = PyDict_GetItemWithError(module_.dict(), name_);
    if (value != nullptr) {
        remember(value, before);
    } else {
        if (PyErr_Occurred()) throw_python_error();
        value = PyDict_GetItemWithError(module_.builtins_dict(), name_);
        if (value == nullptr) {
            if (PyErr_Occurred()) throw_python_error();
            throw_name_error(name_);
        }
    }
    return py::reinterpret_borrow<py::object>(value);
}

GlobalAttribute::GlobalAttribute(Global& global, StaticName name)
    : global_(global), parent_(nullptr), name_(name), path_(name.text()) {
    global.add_attribute(*this);
}

GlobalAttribute::GlobalAttribute(GlobalAttribute& parent, StaticName name)
    : global_(parent.global_), parent_(&parent), name_(name),
      path_(parent.path_ + "." + name.text()) {
    global_.add_attribute(*this);
}

Value GlobalAttribute::operator()() const {
    const Value owner = parent_ != nullptr ? (*parent_)() : global_();
    if (site_ == nullptr) site_ = &attribute_site(name_);
    return attribute_at(owner.ptr(), *site_);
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
