// Python operations that bodies need beyond pybind11's object API, each with
// the exact semantics of the Python operator it stands for.
//
// pybind11's <, <=, >, >= already return the truth value of the rich
// comparison, as Python's `if a < b:` does. Its == and != short-cut on
// identity, and its handle's bool tests for null, so bodies use the helpers
// below for those.
#pragma once

#include "errors.h"

namespace velmora::frame {

// Python's truth test of an object.
bool truth(py::handle value);

// The rich comparison as an object (an array for arrays), like `a > b`.
py::object compare(py::handle left, py::handle right, int op);
inline py::object greater(py::handle l, py::handle r) { return compare(l, r, Py_GT); }
inline py::object less_equal(py::handle l, py::handle r) { return compare(l, r, Py_LE); }
inline py::object less(py::handle l, py::handle r) { return compare(l, r, Py_LT); }
inline py::object greater_equal(py::handle l, py::handle r) { return compare(l, r, Py_GE); }

// `a == b` and `a != b` taken as truth values, without an identity short cut.
inline bool equals(py::handle l, py::handle r) { return truth(compare(l, r, Py_EQ)); }

// `a ** b`, `a // b`, `a & b`, `-a` with Python objects.
py::object power(py::handle base, py::handle exponent);
py::object floor_divide(py::handle left, py::handle right);

// `float("inf")`.
py::object infinity();

// The slice `:` of `a[:, mask]`.
py::object all_items();

// Called once per iteration of a long loop, so that Ctrl-C stops it and
// other threads run: runs the interpreter's signal handlers and throws what
// they raise (KeyboardInterrupt), and every few milliseconds lets other
// threads take the interpreter lock. A loop of C-API calls does neither by
// itself; the interpreter's own loop does both at its switch interval.
void check_signals();

// The slice `start:stop` of `a[start:stop]`, from Python objects.
py::object slice(py::handle start, py::handle stop);

// The list display `[a, b, ...]`.
template <typename... Items>
py::list list_of(const Items&... items) {
    py::list list;
    (list.append(items), ...);
    return list;
}

// `raise exception` for an exception instance (or class) made by the body.
[[noreturn]] void raise(py::handle exception);

}  // namespace velmora::frame
