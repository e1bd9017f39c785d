// The one place for what differs between the CPython releases the frame
// supports (3.9 to 3.13): public calls that older releases lack or name
// differently, given here under their newest public name, and the private
// functions the frame uses, each with the releases it was checked on and why.
#pragma once

#include <Python.h>

namespace velmora::frame::compat {

// Whether the runtime has begun finalising: from then on a thread that asks
// for the interpreter lock is ended (3.9 to 3.13). An atomic read, safe
// without the lock. Public from 3.13; the same function before, private.
inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The exception for an operation refused during the interpreter's exit:
// PythonFinalizationError from 3.13, its base RuntimeError before.
inline PyObject* finalization_error() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyExc_PythonFinalizationError;
#else
    return PyExc_RuntimeError;
#endif
}

// The attribute `name` as `type`'s MRO alone defines it (borrowed; null,
// with no error, if none does). Private (_PyType_Lookup, the same from 3.9
// to 3.13), but the only call that searches a type's MRO alone: the public
// attribute lookups of a type also find its metatype's.
inline PyObject* type_mro_lookup(PyTypeObject* type, PyObject* name) {
    return _PyType_Lookup(type, name);
}

}  // namespace velmora::frame::compat
