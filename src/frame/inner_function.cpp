#include "inner_function.h"

#include <cstddef>

#include "module.h"

namespace velmora::frame {

namespace {

struct RecordObject {
    PyObject_HEAD
    detail::Variables* variables;
};

struct InnerObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Inner* function;
    Routine::Invoke invoke;
    PyObject* record;  // never null: the inner function holds no other object
    PyObject* weakrefs;
};

// Both types are static and are readied once, by the first load that needs
// them.
PyTypeObject record_type{};
PyTypeObject inner_type{};

RecordObject* as_record(PyObject* self) { return reinterpret_cast<RecordObject*>(self); }
InnerObject* as_inner(PyObject* self) { return reinterpret_cast<InnerObject*>(self); }

void record_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    delete as_record(self)->variables;
    PyObject_GC_Del(self);
}

int record_traverse(PyObject* self, visitproc visit, void* arg) {
    return as_record(self)->variables->traverse(visit, arg);
}

// A cycle through inner functions always passes through their record, so
// clearing records is enough to break it.
int record_clear(PyObject* self) {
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
    PyObject_GC_UnTrack(self);
    if (inner->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    Py_DECREF(inner->record);
    PyObject_GC_Del(self);
}

int inner_traverse(PyObject* self, visitproc visit, void* arg) {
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

PyObject* get_module(PyObject* self, void*) {
    return PyUnicode_FromString(as_inner(self)->function->module().info().dotted_name);
}

PyGetSetDef inner_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void ready(PyTypeObject& type) {
    if (PyType_Ready(&type) < 0) throw_python_error();
}

}  // namespace

namespace detail {

py::object new_record(std::unique_ptr<Variables> variables) {
    RecordObject* record = PyObject_GC_New(RecordObject, &record_type);
    if (record == nullptr) throw_python_error();
    record->variables = variables.release();
    PyObject_GC_Track(record);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(record));
}

Variables& record_variables(PyObject* record) { return *as_record(record)->variables; }

}  // namespace detail

Inner::Inner(Module& module, const Def& outer, int line, const char* name)
    : Routine(module, line, name,
              std::string(module.info().dotted_name) + "." + function_name(outer) + "." + name),
      qualified_name_(function_name(outer) + ".<locals>.<lambda>") {
    module.add_inner_functions();
}

py::object Inner::make_object(Invoke invoke, py::handle record) {
    InnerObject* inner = PyObject_GC_New(InnerObject, &inner_type);
    if (inner == nullptr) throw_python_error();
    inner->vectorcall = &inner_vectorcall;
    inner->function = this;
    inner->invoke = invoke;
    inner->record = record.inc_ref().ptr();
    inner->weakrefs = nullptr;
    PyObject_GC_Track(inner);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(inner));
}

PyObject* Inner::call(Invoke invoke, PyObject* record, PyObject* argument) noexcept {
    // The record is held for the call, whatever the body does to the
    // function object.
    const py::object arguments[2] = {py::reinterpret_borrow<py::object>(record),
                                     py::reinterpret_borrow<py::object>(argument)};
    return run(invoke, arguments);
}

void prepare_inner_function_types() {
    if (!(record_type.tp_flags & Py_TPFLAGS_READY)) {
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&record_type), 1);
        record_type.tp_name = "velmora.closure_record";
        record_type.tp_basicsize = sizeof(RecordObject);
        record_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        record_type.tp_dealloc = record_dealloc;
        record_type.tp_traverse = record_traverse;
        record_type.tp_clear = record_clear;
        ready(record_type);
    }
    if (!(inner_type.tp_flags & Py_TPFLAGS_READY)) {
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&inner_type), 1);
        inner_type.tp_name = "velmora.inner_function";
        inner_type.tp_basicsize = sizeof(InnerObject);
        inner_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
        inner_type.tp_dealloc = inner_dealloc;
        inner_type.tp_traverse = inner_traverse;
        inner_type.tp_repr = inner_repr;
        inner_type.tp_call = PyVectorcall_Call;
        inner_type.tp_vectorcall_offset = offsetof(InnerObject, vectorcall);
        inner_type.tp_weaklistoffset = offsetof(InnerObject, weakrefs);
        inner_type.tp_getset = inner_getset;
        ready(inner_type);
    }
}

}  // namespace velmora::frame
