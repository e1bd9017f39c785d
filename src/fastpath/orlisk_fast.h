// Native versions of velmora.orlisk's numpy code (the determinant table and
// the violation amounts), for the calls that numpy would handle in the
// ordinary way; nothing otherwise, and the caller runs its numpy code.
#pragma once

#include <optional>

#include "frame/globals.h"
#include "fastpath/numpy_at_load.h"
#include "fastpath/status.h"
#include "fastpath/terms_cache.h"

namespace velmora::fastpath {

class OrliskFastPaths : public StatusSource {
public:
    OrliskFastPaths(const frame::Global& np, const frame::Global& min_useful_bitrate,
                    const frame::Global& det_minors, const frame::Global& num2bv)
        : np_(np), min_useful_bitrate_(min_useful_bitrate), det_minors_(det_minors),
          num2bv_(num2bv) {}

    // At load, once `np` and the module's functions are bound; publishes
    // the status report under the module's name.
    void capture(const frame::Module& module);
    py::dict report() const override;

    std::optional<py::object> det_minors(py::handle nda_m) const;
    std::optional<py::object> orlisk_cts(py::handle v_channel, py::handle nda_interf,
                                         py::handle v_dc_bits, py::handle v_ga_bits,
                                         py::handle d_lambda) const;
    // (max(v_badness) <= 0) & (sum(np.isnan(v_badness)) == 0), with the
    // builtins max and sum, for a non-empty one-dimensional complex64 array
    // without NaN: numpy's True or False.
    std::optional<py::object> verdict(py::handle v_badness) const;

private:
    // numpy as loaded, and the module's subset helpers still its own.
    bool live(bool with_det_minors) const;

    const frame::Global& np_;
    const frame::Global& min_useful_bitrate_;
    const frame::Global& det_minors_;
    const frame::Global& num2bv_;
    NumpyAtLoad numpy_;
    PyObject* own_det_minors_ = nullptr;
    PyObject* own_num2bv_ = nullptr;
    PyObject* true_ = nullptr;
    PyObject* false_ = nullptr;
    // Calls hold the interpreter lock, which orders their use of it.
    mutable TermsCache terms_;
};

}  // namespace velmora::fastpath
