// How errors cross between Python and C++ inside the frame.
//
// Bodies signal Python errors by throwing (pybind11's error_already_set, or
// PythonError below after a C-API call failed); the frame's entry points are
// noexcept and turn whatever was thrown back into the Python error indicator
// in exactly one place, restore_python_error().
#pragma once

#include <pybind11/pybind11.h>

namespace velmora::frame {

namespace py = pybind11;

// Throws the Python error that is set now.
[[noreturn]] void throw_python_error();

// Takes ownership of a new reference from a C-API call; a null result means
// the call failed and its Python error is thrown.
py::object steal(PyObject* new_reference);

// Sets the Python error indicator from the C++ exception being handled.
// Call only inside a catch block.
void restore_python_error() noexcept;

}  // namespace velmora::frame
