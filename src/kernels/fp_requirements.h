// Build requirements for reproducing numpy's rounding, included by every
// kernel source and by the headers with inline arithmetic.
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

// GCC's vectorisers turn a written-out complex product (ar*br - ai*bi,
// ar*bi + ai*br) into a fused vfmaddsub when the target has FMA, in spite of
// -ffp-contract=off (seen with GCC 12 and -march=native). Builds for the
// x86-64 baseline cannot emit FMA; for the others vectorisation is switched
// off in every file that includes this header.
#if defined(__GNUC__) && !defined(__clang__) && (defined(__FMA__) || defined(__aarch64__))
#pragma GCC optimize("no-tree-slp-vectorize", "no-tree-loop-vectorize")
#endif
