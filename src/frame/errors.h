// How errors cross between Python and C++ inside the frame.
//
// Bodies signal Python errors by throwing (pybind11's error_already_set, or
// throw_python_error() after a C-API call failed); the frame's entry points
// turn whatever was thrown back into the Python error indicator in exactly
// one place, catch_python_error().
//
// Nothing through which Python code can run is noexcept. At interpreter exit
// a thread that waits for the interpreter lock is ended by a forced unwind
// (glibc's thread exit), which must pass through every frame: a noexcept
// frame, or a catch-all that does not rethrow it, aborts the process.
#pragma once

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace velmora::frame {

namespace py = pybind11;

// Throws the Python error that is set now.
[[noreturn]] void throw_python_error();

// Takes ownership of a new reference from a C-API call; a null result means
// the call failed and its Python error is thrown.
py::object steal(PyObject* new_reference);

// Sets the Python error indicator from the C++ exception being handled.
// Call only inside a catch block that has let a forced unwind pass.
void restore_python_error() noexcept;

// Runs `body`; false, with the Python error set, when an exception left it.
// A forced unwind passes on.
template <typename Body>
bool catch_python_error(Body&& body) {
    try {
        body();
        return true;
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        restore_python_error();
        return false;
    }
}

// Makes at load what the clean-up of a Python error thrown through C++
// would otherwise make on first need (see errors.cpp).
void prepare_error_handling();

}  // namespace velmora::frame
