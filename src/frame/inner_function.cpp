#include "inner_function.h"

#include <cstddef>

#include <structmember.h>

#include "module.h"
#include "python_compat.h"

namespace velmora::frame {

namespace {

struct RecordObject {
    PyObject_HEAD
    detail::Variables* variables;
    // Set by the garbage collector's clear, before the first variable goes:
    // releasing one can run code that calls an inner function over it.
    bool cleared;
};

struct InnerObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Inner* function;
    Routine::Invoke invoke;
    PyObject* record;  // never null: the inner function holds no other object
    PyObject* weakrefs;
};

// Both types are made once, by the first load that needs them, and kept for
// the process's life.
PyTypeObject* record_type = nullptr;
PyTypeObject* inner_type = nullptr;

RecordObject* as_record(PyObject* self) { return reinterpret_cast<RecordObject*>(self); }
InnerObject* as_inner(PyObject* self) { return reinterpret_cast<InnerObject*>(self); }

void record_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    delete as_record(self)->variables;
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

int record_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return as_record(self)->variables->traverse(visit, arg);
}

// A cycle through inner functions always passes through their record, so
// clearing records is enough to break it.
int record_clear(PyObject* self) {
    as_record(self)->cleared = true;
    as_record(self)->variables->clear();
    return 0;
}

// Declared to the interpreter as taking one positional argument, like a
// METH_O built-in: other calls are refused before the body is entered.
PyObject* inner_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                           PyObject* kwnames) {
    InnerObject* inner = as_inner(self);
    const char* name = inner->function->name().c_str();
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return nullptr;
    }
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (given != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", name,
                     given);
        return nullptr;
    }
    return inner->function->call(inner->invoke, inner->record, args[0]);
}

void inner_dealloc(PyObject* self) {
    InnerObject* inner = as_inner(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (inner->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    Py_DECREF(inner->record);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

int inner_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_inner(self)->record);
    return 0;
}

PyObject* inner_repr(PyObject* self) {
    return PyUnicode_FromFormat("<velmora function %s at %p>",
                                as_inner(self)->function->qualified_name().c_str(), self);
}

PyObject* get_name(PyObject* self, void*) {
    return PyUnicode_FromString(as_inner(self)->function->name().c_str());
}

PyObject* get_qualname(PyObject* self, void*) {
    return PyUnicode_FromString(as_inner(self)->function->qualified_name().c_str());
}

// A heap type keeps its own `__module__` ("velmora") in its dictionary,
// where an instance attribute of that name cannot live beside it; the
// function's module is answered before the ordinary lookup.
PyObject* inner_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0) {
        return PyUnicode_FromString(as_inner(self)->function->module().info().dotted_name);
    }
    return PyObject_GenericGetAttr(self, name);
}

PyGetSetDef inner_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef inner_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(InnerObject, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(InnerObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot record_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(record_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(record_clear)},
    {0, nullptr},
};

PyType_Slot inner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(inner_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(inner_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(inner_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getattro, reinterpret_cast<void*>(inner_getattro)},
    {Py_tp_getset, inner_getset},
    {Py_tp_members, inner_members},
    {0, nullptr},
};

// Neither type can be instantiated from Python, and neither changes once made.
constexpr auto kFixedType = compat::kFixedTypeFlags;

PyType_Spec record_spec{"velmora.closure_record", sizeof(RecordObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | kFixedType, record_slots};

PyType_Spec inner_spec{"velmora.inner_function", sizeof(InnerObject), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                           kFixedType,
                       inner_slots};

PyTypeObject* make_type(PyType_Spec& description) {
    py::object made = steal(PyType_FromSpec(&description));
    auto* type = reinterpret_cast<PyTypeObject*>(made.release().ptr());
    compat::finish_fixed_type(type);
    return type;
}

}  // namespace

namespace detail {

py::object new_record(std::unique_ptr<Variables> variables) {
    RecordObject* record = PyObject_GC_New(RecordObject, record_type);
    if (record == nullptr) throw_python_error();
    record->variables = variables.release();
    record->cleared = false;
    PyObject_GC_Track(record);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(record));
}

Variables& record_variables(PyObject* record) {
    if (as_record(record)->cleared) {
        PyErr_SetString(PyExc_ReferenceError,
                        "the variables this function captured were cleared by the garbage "
                        "collector");
        throw_python_error();
    }
    return *as_record(record)->variables;
}

}  // namespace detail

Inner::Inner(Module& module, const Def& outer, int line, const char* name)
    : Routine(module, line, name,
              std::string(module.info().dotted_name) + "." + function_name(outer) + "." + name),
      qualified_name_(function_name(outer) + ".<locals>.<lambda>") {
    module.add_inner_functions();
}

py::object Inner::make_object(Invoke invoke, py::handle record) {
    InnerObject* inner = PyObject_GC_New(InnerObject, inner_type);
    if (inner == nullptr) throw_python_error();
    inner->vectorcall = &inner_vectorcall;
    inner->function = this;
    inner->invoke = invoke;
    inner->record = record.inc_ref().ptr();
    inner->weakrefs = nullptr;
    PyObject_GC_Track(inner);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(inner));
}

PyObject* Inner::call(Invoke invoke, PyObject* record, PyObject* argument) {
    // The record is held for the call, whatever the body does to the
    // function object.
    const py::object arguments[2] = {py::reinterpret_borrow<py::object>(record),
                                     py::reinterpret_borrow<py::object>(argument)};
    return run(invoke, arguments);
}

void prepare_inner_function_types() {
    if (record_type == nullptr) record_type = make_type(record_spec);
    if (inner_type == nullptr) inner_type = make_type(inner_spec);
}

}  // namespace velmora::frame
