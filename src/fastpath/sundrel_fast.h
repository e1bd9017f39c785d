// Native forms of two expressions in velmora.sundrel's inner functions and
// the objective they call, for operands numpy handles in the ordinary way;
// anything else is left to the expressions themselves.
#pragma once

#include <optional>

#include "frame/globals.h"
#include "fastpath/numpy_at_load.h"
#include "fastpath/status.h"

namespace velmora::fastpath {

class SundrelFastPaths : public StatusSource {
public:
    explicit SundrelFastPaths(const frame::Global& np) : np_(np) {}

    // At load, once `np` is bound; publishes the status report under the
    // module's name.
    void capture(const frame::Module& module);
    py::dict report() const override;

    // True when v_config is certainly free of NaN, so that
    // sum(np.isnan(v_config)) > 0 is False: an exact float64 ndarray of one
    // dimension without NaN, numpy as loaded. False says nothing.
    bool free_of_nan(py::handle v_config) const;

    // d_max_bits - sum(v_config[0:n_helpers]), sum being the builtin, for
    // an exact float64 ndarray of one dimension, at least one helper, and a
    // budget that is an exact float, int or np.float64: an np.float64.
    std::optional<py::object> budget_left(py::handle d_max_bits, py::handle v_config,
                                          py::handle n_helpers) const;

    // -max(v_badness - d_margin), max being the builtin, for a non-empty
    // one-dimensional complex64 array of finite values and an exact float or
    // int margin of ordinary size.
    std::optional<py::object> negated_max_less(py::handle v_badness, py::handle d_margin) const;

private:
    const frame::Global& np_;
    NumpyAtLoad numpy_;
};

}  // namespace velmora::fastpath
