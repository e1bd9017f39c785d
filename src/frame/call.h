// Calls from C++ to Python objects: the arguments go to the callee's
// vectorcall as they are when all are Python objects.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "errors.h"

namespace velmora::frame {

// A call with the arguments as given. When all are Python objects they go to
// the callee's vectorcall as they are; any other argument (a C++ value, a
// keyword) goes through pybind11's conversions.
template <typename... Args>
py::object call(py::handle callable, Args&&... args);

// The keyword names of a call, `("v_bits",)`, as the tuple a vectorcall
// takes: made once per set of names (by the addresses of their literals)
// and kept.
PyObject* keyword_names(const char* const* texts, std::size_t count);

namespace detail {

template <typename T>
constexpr bool is_python_object = std::is_base_of_v<py::handle, std::decay_t<T>>;
template <typename T>
constexpr bool is_keyword = std::is_same_v<std::decay_t<T>, py::arg_v>;

inline PyObject* held(py::handle object) { return object.ptr(); }
inline PyObject* held(const py::arg_v& keyword) { return keyword.value.ptr(); }
inline const char* keyword_text(py::handle) { return nullptr; }
inline const char* keyword_text(const py::arg_v& keyword) { return keyword.name; }

}  // namespace detail

template <typename... Args>
py::object call(py::handle callable, Args&&... args) {
    constexpr std::size_t keywords = (std::size_t{0} + ... + detail::is_keyword<Args>);
    if constexpr (((detail::is_python_object<Args> || detail::is_keyword<Args>) && ...)) {
        if ((... && (detail::held(args) != nullptr))) {
            // Keywords come last, as in Python. The slot before the arguments
            // is the callee's to use (a bound method puts its self there).
            // Each argument is held through the call, as the interpreter's
            // stack holds it: the call may rebind the variable it came from.
            PyObject* stack[] = {nullptr, detail::held(args)...};
            for (std::size_t index = 1; index <= sizeof...(Args); ++index) Py_INCREF(stack[index]);
            PyObject* names = nullptr;
            if constexpr (keywords > 0) {
                const char* texts[] = {detail::keyword_text(args)...};
                names = keyword_names(texts + (sizeof...(Args) - keywords), keywords);
            }
            PyObject* result = names == nullptr && keywords > 0
                                   ? nullptr
                                   : PyObject_Vectorcall(
                                         callable.ptr(), stack + 1,
                                         (sizeof...(Args) - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         names);
            for (std::size_t index = 1; index <= sizeof...(Args); ++index) Py_DECREF(stack[index]);
            return steal(result);
        }
    }
    // pybind11 converts the other arguments, and reports an unset object.
    return callable(std::forward<Args>(args)...);
}

}  // namespace velmora::frame
