// Native versions of velmora.rates' numpy code, for the calls that numpy
// would handle in the ordinary way. Each returns nothing when the call is not
// one of them (rebound numpy, unexpected argument types or shapes, special
// values, numpy errors to come), and the caller runs its numpy code.
#pragma once

#include <optional>

#include "frame/globals.h"
#include "fastpath/numpy_at_load.h"
#include "fastpath/status.h"

namespace velmora::fastpath {

class RatesFastPaths : public StatusSource {
public:
    RatesFastPaths(const frame::Global& np, const frame::Global& min_useful_bitrate)
        : np_(np), min_useful_bitrate_(min_useful_bitrate) {}

    // At load, once `np` is bound; publishes the status report under the
    // module's name.
    void capture(const frame::Module& module);
    py::dict report() const override;

    std::optional<py::object> rate_ga(py::handle v_channel, py::handle nda_interf,
                                      py::handle v_bits) const;
    std::optional<py::object> rate_ub(py::handle v_channel, py::handle nda_interf,
                                      py::handle d_bits) const;
    std::optional<py::object> rate_bc(py::handle v_channel, py::handle nda_interf,
                                      py::handle d_bits) const;

private:
    const frame::Global& np_;
    const frame::Global& min_useful_bitrate_;
    NumpyAtLoad numpy_;
};

}  // namespace velmora::fastpath
