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
#include <optional>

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
// and -2^-54 when they are fused. The caller evaluates it once with numpy;
// any other value means an arithmetic the kernels do not know.
inline const cdouble kRoundingProbeLeft{1.0 + 0x1p-27, 1.0};
inline const cdouble kRoundingProbeRight{1.0 - 0x1p-27, 1.0};

inline std::optional<ArrayRounding> rounding_from_probe(cdouble numpy_product) {
    if (numpy_product.real() == 0.0) return ArrayRounding::separate;
    if (numpy_product.real() == -0x1p-54) return ArrayRounding::fused;
    return std::nullopt;
}

inline bool is_finite(double x) { return std::isfinite(x); }
inline bool is_finite(cdouble z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

inline double plus(double a, double b) { return a + b; }
inline cdouble plus(cdouble a, double b) { return {a.real() + b, a.imag() + 0.0}; }
inline cdouble plus(double a, cdouble b) { return {a + b.real(), 0.0 + b.imag()}; }
inline cdouble plus(cdouble a, cdouble b) { return {a.real() + b.real(), a.imag() + b.imag()}; }

inline double minus(double a, double b) { return a - b; }
inline cdouble minus(cdouble a, cdouble b) { return {a.real() - b.real(), a.imag() - b.imag()}; }

inline double real_part(double x) { return x; }
inline double real_part(cdouble z) { return z.real(); }

// Complex products on the parts. std::complex's operator* also repairs
// infinite results (C99 Annex G), which neither numpy's loops nor LAPACK do.
inline double times(double a, double b) { return a * b; }
inline cdouble times(cdouble a, cdouble b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
// The fused form that numpy's SIMD loops and OpenBLAS's FMA kernels use:
// each part is one fused multiply-add onto the other, rounded, product.
inline cdouble times_fused(cdouble a, cdouble b) {
    return {std::fma(a.real(), b.real(), -(a.imag() * b.imag())),
            std::fma(a.real(), b.imag(), a.imag() * b.real())};
}

// a * conj(b), an entry of np.outer(h, h.conj()); np.conj negates the
// imaginary part before the product is formed.
inline double times_conj(double a, double b, ArrayRounding) { return a * b; }
inline cdouble times_conj(cdouble a, cdouble b, ArrayRounding rounding) {
    const cdouble conj_b{b.real(), -b.imag()};
    return rounding == ArrayRounding::fused ? times_fused(a, conj_b) : times(a, conj_b);
}

// The same products in single precision, as numpy's float32 and complex64
// loops form them: the operands narrowed exactly (they came from float32 or
// complex64 arrays), the product widened exactly.
inline float narrowed(double x) { return static_cast<float>(x); }
inline cfloat narrowed(cdouble z) { return {static_cast<float>(z.real()), static_cast<float>(z.imag())}; }
inline double widened(float x) { return x; }
inline cdouble widened(cfloat z) { return {z.real(), z.imag()}; }
inline float times_conj(float a, float b, ArrayRounding) { return a * b; }
inline cfloat times_conj(cfloat a, cfloat b, ArrayRounding rounding) {
    const cfloat conj_b{b.real(), -b.imag()};
    if (rounding == ArrayRounding::fused) {
        return {std::fma(a.real(), conj_b.real(), -(a.imag() * conj_b.imag())),
                std::fma(a.real(), conj_b.imag(), a.imag() * conj_b.real())};
    }
    return {a.real() * conj_b.real() - a.imag() * conj_b.imag(),
            a.real() * conj_b.imag() + a.imag() * conj_b.real()};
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
