// Build requirements for reproducing numpy's rounding. Every kernel source
// includes this header.
//
// The kernels repeat numpy's operations one by one, so the compiler must not
// change how they round: no contraction of a * b + c into a fused
// multiply-add (build with -ffp-contract=off; fused operations are written
// out as std::fma where numpy or its LAPACK fuses), no -ffast-math, and no
// excess precision in intermediates (x87 arithmetic on 32-bit x86: build with
// -msse2 -mfpmath=sse).
#pragma once

#include <cfloat>

#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
#error "velmora kernels need float and double arithmetic without excess precision"
#endif

#if defined(__FAST_MATH__)
#error "velmora kernels must not be built with -ffast-math"
#endif

// Compilers that honour the standard pragma get it here as a second line of
// defence; GCC ignores it and relies on -ffp-contract=off.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif
