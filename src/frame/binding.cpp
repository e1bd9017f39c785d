// Argument binding for functions whose parameters are all required and may
// be given by position or by keyword. The order of the tests and the texts
// of the errors follow the interpreter's own messages for such functions.
#include "function.h"

namespace velmora::frame {

namespace {

bool fail_count(Function& function, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function.name().c_str(), "exactly",
                 static_cast<Py_ssize_t>(function.parameters().size()), "s", given);
    return false;
}

bool same_name(PyObject* key, PyObject* name) {
    return key == name || PyUnicode_Compare(key, name) == 0;
}

// Position of `key` among parameters [first, last), or -1.
Py_ssize_t find_parameter(const Function& function, PyObject* key, std::size_t first,
                          std::size_t last) {
    for (std::size_t index = first; index < last; ++index) {
        if (same_name(key, function.parameters()[index])) return static_cast<Py_ssize_t>(index);
    }
    return -1;
}

// Called when the keywords hold more than the parameters they were looked up
// for: the first offending key, in the caller's order, names the error.
bool fail_extra_keyword(Function& function, PyObject* kwargs, std::size_t positional) {
    const std::size_t count = function.parameters().size();
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        if (PyUnicode_Check(key) && find_parameter(function, key, positional, count) >= 0) continue;
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                         function.name().c_str());
        } else if (find_parameter(function, key, 0, positional) >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         function.name().c_str(), key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function.name().c_str(), key);
        }
        return false;
    }
    return true;
}

bool bind(Function& function, PyObject* args, PyObject* kwargs, py::object* bound) {
    const std::size_t count = function.parameters().size();
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr) {
        if (given != static_cast<Py_ssize_t>(count)) return fail_count(function, given);
    } else if (given > static_cast<Py_ssize_t>(count)) {
        return fail_count(function, given);
    }
    const auto positional = static_cast<std::size_t>(given);
    for (std::size_t index = 0; index < positional; ++index) {
        bound[index] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, index));
    }
    if (kwargs == nullptr) return true;

    for (std::size_t index = positional; index < count; ++index) {
        PyObject* value = PyDict_GetItemWithError(kwargs, function.parameters()[index]);
        if (value == nullptr) {
            if (PyErr_Occurred()) return false;
            return fail_count(function, static_cast<Py_ssize_t>(index));
        }
        bound[index] = py::reinterpret_borrow<py::object>(value);
    }
    if (static_cast<std::size_t>(PyDict_GET_SIZE(kwargs)) > count - positional) {
        return fail_extra_keyword(function, kwargs, positional);
    }
    return true;
}

}  // namespace

bool bind_arguments(Function& function, PyObject* args, PyObject* kwargs,
                    py::object* bound) {
    if (bind(function, args, kwargs, bound)) return true;
    function.add_traceback(function.definition_line());
    return false;
}

}  // namespace velmora::frame
