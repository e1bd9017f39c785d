// Native forms of an expression in velmora.sundrel's entropy-condition
// bound, for operands numpy handles in the ordinary way; anything else is
// left to the expression itself.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace velmora::fastpath {

namespace py = pybind11;

class SundrelFastPaths {
public:
    // At load, once numpy is imported: its array and complex64 types.
    void capture() noexcept;

    // -max(v_badness - d_margin), max being the builtin, for a non-empty
    // one-dimensional complex64 array of finite values and an exact float or
    // int margin of ordinary size, with no profiler watching (it would see
    // the call of max).
    std::optional<py::object> negated_max_less(py::handle v_badness, py::handle d_margin) const;

private:
    PyTypeObject* ndarray_ = nullptr;
    PyTypeObject* complex64_ = nullptr;
};

}  // namespace velmora::fastpath
