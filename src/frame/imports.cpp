// The import statements of the modules. Each name is first tried relative
// to the module's own package and then, if that fails with ImportError,
// absolutely, so that a module of the package can shadow a top-level one.
#include "module.h"

namespace velmora::frame {

py::object Module::import(const char* name, py::handle fromlist) {
    py::object module_name = steal(PyUnicode_FromString(name));
    for (int level : {1, 0}) {
        py::object locals = steal(PyDict_New());
        PyObject* imported = PyImport_ImportModuleLevelObject(module_name.ptr(), dict_, locals.ptr(),
                                                              fromlist.ptr(), level);
        if (imported != nullptr) return steal(imported);
        if (level == 0 || !PyErr_ExceptionMatches(PyExc_ImportError)) throw_python_error();
        PyErr_Clear();
    }
    throw_python_error();  // not reached: level 0 returned or threw
}

void Module::import_module(const char* global, const char* module_name) {
    py::object fromlist = steal(PyList_New(0));
    bind(global, import(module_name, fromlist));
}

void Module::import_from(const char* global, const char* package, const char* name) {
    py::object attribute = steal(PyUnicode_FromString(name));
    py::object fromlist = steal(PyList_New(1));
    PyList_SET_ITEM(fromlist.ptr(), 0, attribute.inc_ref().ptr());
    py::object imported = import(package, fromlist);
    PyObject* value = PyObject_GetAttr(imported.ptr(), attribute.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", attribute.ptr());
        throw_python_error();
    }
    bind(global, steal(value));
}

}  // namespace velmora::frame
