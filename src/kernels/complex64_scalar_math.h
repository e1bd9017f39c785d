// numpy's arithmetic on complex64 scalars (np.complex64 values taken out of
// an array), as numpy 2 computes it:
//  - a product in single precision, each part rounded after each operation
//    and never fused: (ar*br - ai*bi, ar*bi + ai*br);
//  - a quotient by numpy's complex divide loop, Smith's method in single
//    precision;
//  - np.log2 as the C library's clogf with both parts then multiplied by
//    log2(e) rounded to float;
//  - a sum part by part in single precision.
// Checked bit for bit against numpy 2.4 on random operands.
#pragma once

#include <cmath>
#include <complex>

#include "kernels/fp_requirements.h"

namespace velmora::kernels::complex64_scalar {

using cfloat = std::complex<float>;

// Inline, and forced where the compiler offers it: the subset loops call
// these tens of times per table, and a call passes the complex64 value
// packed in one register, which GCC unpacks and repacks through the stack.
#if defined(__GNUC__)
#define VELMORA_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define VELMORA_ALWAYS_INLINE inline
#endif

VELMORA_ALWAYS_INLINE cfloat add(cfloat a, cfloat b) { return {a.real() + b.real(), a.imag() + b.imag()}; }

VELMORA_ALWAYS_INLINE cfloat multiply(cfloat a, cfloat b) {
    const float re = a.real() * b.real() - a.imag() * b.imag();
    const float im = a.real() * b.imag() + a.imag() * b.real();
    return {re, im};
}

// numpy's CFLOAT_divide: Smith's method on the larger part of the divisor,
// with its rules for NaN and infinite operands and for a zero divisor
// (which divides each part by a zero and so gives infinities or NaN with
// the divide-by-zero or invalid flag).
VELMORA_ALWAYS_INLINE cfloat divide(cfloat a, cfloat b) {
    const float in1r = a.real(), in1i = a.imag();
    const float in2r = b.real(), in2i = b.imag();
    const float in2r_abs = std::fabs(in2r), in2i_abs = std::fabs(in2i);
    const bool in1r_nan = std::isnan(in1r), in1i_nan = std::isnan(in1i);
    if (!std::isnan(in2r) && !std::isnan(in2i) && (in1r_nan || in1i_nan) &&
        ((((!in1r_nan && std::isinf(in1r)) || (!in1i_nan && std::isinf(in1i))) &&
          (in2r != 0 || in2i != 0)) ||
         (std::isinf(in2r) && std::isinf(in2i)))) {
        const float nan = in1r_nan ? in1r : in1i;
        return {nan, nan};
    }
    if (std::isgreaterequal(in2r_abs, in2i_abs)) {
        if (in2r_abs == 0) {
            if ((in1r_nan && (in1i == 0 || in1i_nan)) || (in1r == 0 && in1i_nan)) {
                return {in1r_nan ? in1r : in1i, in1i_nan ? in1i : in1r};
            }
            return {in1r / in2r_abs, in1i / in2i_abs};
        }
        const float rat = in2i / in2r;
        const float scl = 1.0f / (in2r + in2i * rat);
        return {(in1r + in1i * rat) * scl, (in1i - in1r * rat) * scl};
    }
    const float rat = in2r / in2i;
    const float scl = 1.0f / (in2i + in2r * rat);
    return {(in1r * rat + in1i) * scl, (in1i * rat - in1r) * scl};
}


// numpy's NPY_LOG2Ef.
constexpr float kLog2e = 1.442695040888963407359924681001892137F;

VELMORA_ALWAYS_INLINE cfloat log2(cfloat z) {
    // The C library's clogf: its real part is computed with care near
    // |z| = 1 and is not log(hypot(re, im)) rounded. libstdc++'s std::log
    // calls it; other C++ standard libraries do not, so GCC-compatible
    // compilers call it themselves there.
#if defined(__GNUC__) && !(defined(__GLIBCXX__) && _GLIBCXX_USE_C99_COMPLEX)
    __complex__ float c;
    __real__ c = z.real();
    __imag__ c = z.imag();
    c = __builtin_clogf(c);
    const float re = __real__ c;
    const float im = __imag__ c;
#else
    const std::complex<float> l = std::log(z);
    const float re = l.real();
    const float im = l.imag();
#endif
    return {re * kLog2e, im * kLog2e};
}

// The real part of log2(z) alone, where the imaginary part (an atan2f
// that numpy computes and the amounts discard) would raise nothing but
// underflow: glibc's clogf real part, branch by branch with the same C
// library calls, for finite z of nonzero size within the range where clogf
// does not rescale; nothing elsewhere, and then the caller takes log2(z).
// Bit for bit with clogf only where log2_real_matches_clogf() says so.
bool log2_real_of(cfloat z, float& real);

// Whether log2_real_of gives clogf's bits on probes through each of its
// branches, on the C library loaded (checked once).
bool log2_real_matches_clogf();

}  // namespace velmora::kernels::complex64_scalar
