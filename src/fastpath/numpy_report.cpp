// What the status diagnostic reports of the numpy a module loaded with.
#include "fastpath/numpy_at_load.h"

namespace velmora::fastpath {

const char* NumpyAtLoad::determinant_route() const {
    if (!usable_ || !probed_) return "none";
    switch (math_.lu) {
        case kernels::LuRounding::plain: return "lu_plain";
        case kernels::LuRounding::openblas_avx2: return "lu_openblas_avx2";
        case kernels::LuRounding::openblas_avx512: return "lu_openblas_avx512";
        case kernels::LuRounding::unknown: return "numpy_det";
    }
    return "none";
}

py::dict NumpyAtLoad::report(bool live_now) const {
    py::dict report;
    report["fast_paths"] = py::bool_(usable_);
    report["live"] = py::bool_(live_now);
    report["determinant_route"] = py::str(determinant_route());
    report["single_precision_channels"] = py::bool_(usable_ && single_precision_channels_);
    report["off_reason"] = usable_ ? py::object(py::none()) : py::object(py::str(off_reason_));
    return report;
}

}  // namespace velmora::fastpath
