// numpy's element-wise arithmetic on float64 and complex128 values, written
// out one element at a time so that a kernel rounds exactly as the array
// expression it replaces. Mixed real/complex operations follow numpy's
// promotion: the real operand becomes (x, +0.0) first, which is why adding a
// real number turns an imaginary part of -0.0 into +0.0.
//
// Everything here must be compiled without floating-point contraction
// (-ffp-contract=off): a fused multiply-add is used only where numpy's own
// loop uses one.
#pragma once

#include <cmath>
#include <complex>

#include "kernels/fp_requirements.h"

namespace velmora::kernels {

using cdouble = std::complex<double>;
using cfloat = std::complex<float>;

// How numpy's SIMD loops round a complex product and a complex magnitude on
// the running machine. Where the CPU has fused multiply-add (x86-64 with FMA3
// or AVX-512F, ARM64) numpy's loops fuse the multiply with the add that
// follows it; on SSE-only machines they round the product first.
enum class ArrayRounding { separate, fused };

// Operands whose product numpy's complex multiply rounds differently in the
// two modes: the real part of np.multiply(kRoundingProbeLeft,
// kRoundingProbeRight) is exactly 0.0 when products are rounded separately
// and -2^-54 when they are fused. The caller evaluates it once with numpy.
inline const cdouble kRoundingProbeLeft{1.0 + 0x1p-27, 1.0};
inline const cdouble kRoundingProbeRight{1.0 - 0x1p-27, 1.0};

inline ArrayRounding rounding_from_probe(cdouble numpy_product) {
    return numpy_product.real() == 0.0 ? ArrayRounding::separate : ArrayRounding::fused;
}

inline double plus(double a, double b) { return a + b; }
inline cdouble plus(cdouble a, double b) { return {a.real() + b, a.imag() + 0.0}; }
inline cdouble plus(double a, cdouble b) { return {a + b.real(), 0.0 + b.imag()}; }
inline cdouble plus(cdouble a, cdouble b) { return {a.real() + b.real(), a.imag() + b.imag()}; }

inline double real_part(double x) { return x; }
inline double real_part(cdouble z) { return z.real(); }

// a * conj(b), an entry of np.outer(h, h.conj()).
inline double times_conj(double a, double b, ArrayRounding) { return a * b; }
inline cdouble times_conj(cdouble a, cdouble b, ArrayRounding rounding) {
    // np.conj negates the imaginary part before the product is formed.
    const double br = b.real();
    const double bi = -b.imag();
    if (rounding == ArrayRounding::fused) {
        return {std::fma(a.real(), br, -(a.imag() * bi)), std::fma(a.real(), bi, a.imag() * br)};
    }
    return {a.real() * br - a.imag() * bi, a.real() * bi + a.imag() * br};
}

// np.abs. For complex input numpy does not call hypot: its SIMD loop scales
// by the larger part, larger * sqrt(1 + (smaller / larger)^2), which differs
// from the C library's hypot in the last bit for about a third of inputs.
inline double magnitude(double x, ArrayRounding) { return std::fabs(x); }
inline double magnitude(cdouble z, ArrayRounding rounding) {
    double re = std::fabs(z.real());
    double im = std::fabs(z.imag());
    // An infinite part makes both infinite, then a NaN part makes both NaN:
    // inf + nan*j has magnitude inf, x + nan*j has NaN.
    const double inf = HUGE_VAL;
    if (re == inf) im = inf;
    if (im == inf) re = inf;
    if (std::isnan(re)) im = re;
    if (std::isnan(im)) re = im;
    const double larger = re > im ? re : im;
    const double smaller = re > im ? im : re;
    const double ratio = (larger == 0.0 || smaller == inf) ? 0.0 : smaller / larger;
    const double root = std::sqrt(rounding == ArrayRounding::fused ? std::fma(ratio, ratio, 1.0)
                                                                   : ratio * ratio + 1.0);
    return root * larger;
}

// Element assignment into a complex64 array: each part is rounded to float
// on its own, and a real value gets imaginary part +0.0.
inline cfloat to_complex64(double x) { return {static_cast<float>(x), 0.0f}; }
inline cfloat to_complex64(cdouble z) {
    return {static_cast<float>(z.real()), static_cast<float>(z.imag())};
}

}  // namespace velmora::kernels
