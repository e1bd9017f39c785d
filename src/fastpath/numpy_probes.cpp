// How this numpy rounds, found by probes when a module loads: its complex
// loops, the outer product of a complex64 channel, and its LAPACK's LU.
#include "fastpath/numpy_at_load.h"

#include <complex>
#include <cstdlib>
#include <cstring>

#include "fastpath/numpy_loops.h"
#include "frame/ops.h"
#include "kernels/array_arithmetic.h"
#include "kernels/fp_flags.h"
#include "kernels/lu_determinant.h"

namespace velmora::fastpath {

namespace {

// VELMORA_LAPACK_ROUNDING=unknown, read when a module loads, has the probes
// match no rounding, as on a LAPACK the LU does not reproduce, so that the
// route every such machine takes can be tested and measured anywhere.
bool rounding_switched_off() {
    const char* setting = std::getenv("VELMORA_LAPACK_ROUNDING");
    return setting != nullptr && std::strcmp(setting, "unknown") == 0;
}

// The value a probe yields, as a C++ number.
std::complex<double> complex_of(PyObject* value) {
    Py_complex c = PyComplex_AsCComplex(value);
    return {c.real, c.imag};
}

// The signal handlers run Python code, whose numpy calls clear and raise the
// floating-point flags; the flags of the kernel that paused for them stay.
void check_signals_keeping_fp_flags() {
    kernels::FpFlagsKept kept;
    frame::check_signals();
}

py::object complex_object(std::complex<double> z) {
    return frame::steal(PyComplex_FromDoubles(z.real(), z.imag()));
}

}  // namespace

bool NumpyAtLoad::find_arithmetic(const py::object& module) {
    if (!bind_elementwise_loops(module.attr("power").ptr(), module.attr("log2").ptr(), math_))
        return false;

    // How numpy's complex loops round on this CPU.
    py::object product = module.attr("multiply")(
        module.attr("array")(py::make_tuple(complex_object(kernels::kRoundingProbeLeft))),
        module.attr("array")(py::make_tuple(complex_object(kernels::kRoundingProbeRight))));
    const auto arrays = kernels::rounding_from_probe(complex_of(product[py::int_(0)].ptr()));
    if (!arrays) return false;
    math_.arrays = *arrays;

    // Single-precision channels alone stay with numpy if this probe fails.
    try {
        single_precision_channels_ = find_complex64_rounding(module);
    } catch (py::error_already_set& error) {
        if (must_propagate(error)) throw;
        single_precision_channels_ = false;
    }
    drop_probe_error();

    py::object linalg_loops = py::module_::import("numpy.linalg._umath_linalg");
    if (!bind_det_loops(linalg_loops.attr("det").ptr(), math_)) return false;
    math_.between_chunks = check_signals_keeping_fp_flags;

    // How its LAPACK factors; without a rounding the LU reproduces, every
    // determinant is numpy's loop's.
    if (rounding_switched_off()) {
        math_.lu = kernels::LuRounding::unknown;
        return !PyErr_Occurred();
    }
    py::object det = module.attr("linalg").attr("det");
    std::complex<double> probe_dets[kernels::kLuProbeCount];
    for (int index = 0; index < kernels::kLuProbeCount; ++index) {
        const kernels::LuProbe probe = kernels::lu_probe(index);
        py::list rows;
        for (int i = 0; i < probe.order; ++i) {
            py::list row;
            for (int j = 0; j < probe.order; ++j) {
                const std::complex<double> entry = kernels::lu_probe_entry(index, i, j);
                row.append(probe.complex_entries ? complex_object(entry) : py::float_(entry.real()));
            }
            rows.append(row);
        }
        probe_dets[index] = complex_of(det(module.attr("array")(rows)).ptr());
        if (PyErr_Occurred()) return false;
    }
    math_.lu = kernels::lu_rounding_from_probes(probe_dets).value_or(kernels::LuRounding::unknown);
    return !PyErr_Occurred();
}

// np.outer(v, v.conj()) of a complex64 probe vector whose products round
// differently when fused: the rounding that reproduces every entry, if one
// does, is how numpy forms a complex64 channel's outer product.
bool NumpyAtLoad::find_complex64_rounding(const py::object& module) {
    constexpr int kOrder = 8;
    std::complex<float> probe[kOrder];
    py::list entries;
    for (int k = 0; k < kOrder; ++k) {
        probe[k] = {static_cast<float>(1.0 + 0.7071067811865476 * k),
                    static_cast<float>(0.5772156649015329 * (k + 1) - 1.3)};
        entries.append(complex_object(probe[k]));
    }
    py::object vector = module.attr("array")(entries, py::arg("dtype") = module.attr("complex64"));
    py::list outer = module.attr("outer")(vector, vector.attr("conj")()).attr("tolist")();
    for (const auto rounding : {kernels::ArrayRounding::fused, kernels::ArrayRounding::separate}) {
        bool all = true;
        for (int i = 0; i < kOrder && all; ++i) {
            py::list row = outer[py::int_(i)];
            for (int j = 0; j < kOrder && all; ++j) {
                const std::complex<double> numpy_product = complex_of(row[py::int_(j)].ptr());
                const std::complex<float> product = kernels::times_conj(probe[i], probe[j], rounding);
                all = numpy_product.real() == product.real() && numpy_product.imag() == product.imag();
            }
        }
        if (all) {
            math_.complex64_arrays = rounding;
            return !PyErr_Occurred();
        }
    }
    return false;
}

}  // namespace velmora::fastpath
