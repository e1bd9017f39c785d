// The subset loop of velmora.orlisk.orlisk_cts: one entropy-condition
// violation amount per set of helpers, from the complex64 determinant table
// of the covariance of the compressed observations.
//
// The loop is written in numpy scalars, and the amounts are reproduced bit
// for bit by following their types step by step:
//  - the members' rates are summed by Python's builtin sum, which starts from
//    the int 0 and adds float64 elements in index order (plain doubles);
//  - the correlation of the members starts as the int 0 and accumulates
//    np.log2 of complex64 ratios, so it is complex64 and its real part is a
//    float sum; the ratios are complex64 products and quotients
//    (complex64_scalar_math.h);
//  - float64 minus complex64 promotes to complex128, whose real part is the
//    double difference of the real parts; np.real of it is float64, from
//    which the post-compression rates and d_lambda are subtracted in double;
//  - the amount is stored into a complex64 array: real part rounded to
//    float, imaginary part 0.
#pragma once

#include <complex>

#include "kernels/strided_view.h"

namespace velmora::kernels {

enum class ViolationStatus {
    ok,
    // The two rate vectors differ in length, or there is no receiver.
    shape_mismatch,
    // More receivers than kMaxOrder.
    too_many_receivers,
    // An infinite or NaN entry in the table; numpy's result would follow its
    // own special-value rules, so the caller keeps numpy.
    non_finite_determinant,
    // A table from shared eliminations (whose imaginary noise is not
    // LAPACK's) gave a quotient of real part exactly +-1: there the C
    // library's logarithm reads the imaginary part into the real one, so
    // only numpy's own table gives numpy's terms.
    noise_sensitive,
};

// The amounts come in two steps, so that a caller can keep the terms of a
// table and use them again: the logarithms depend on the table alone, the
// rest on the rates and d_lambda.
//
// n receivers are in use, the base station first. `dets` holds the 2^n
// table (subset m: item k when bit n-1-k is set, so the base station is the
// most significant bit). subset_terms writes, for each helper subset
// 1 <= m < 2^(n-1), the correlation of its members (the float real part of
// their complex64 sum) to terms[m] and the real part of its
// mutual-information logarithm to terms[2^(n-1) + m]: 2^n floats in all
// (entry 0 unused).
//
// A zero determinant in a ratio divides by zero (the divide-by-zero flag);
// a negative or complex ratio gives a complex logarithm, whose real part
// alone reaches the amount, exactly as in numpy.
//
// `numpy_table` says the table holds numpy's own entries. Otherwise its
// imaginary parts are another computation's rounding noise, far below the
// float precision of the real parts (determinant_table_by_elimination):
// such noise leaves the real parts of the products and quotients as they
// are, and the logarithm's real part too, except at a quotient of real part
// +-1 (noise_sensitive). Where numpy ignores underflow (`underflow_ignored`)
// the logarithms' imaginary parts, which can raise nothing else, are not
// computed.
ViolationStatus subset_terms(const std::complex<float>* dets, int n, bool numpy_table,
                             bool underflow_ignored, float* terms);

// ga_bits and dc_bits are the pre- and post-compression rates of the n
// receivers in use, in that order (entry 0, the base station, is never read:
// no helper subset contains it). Writes all 2^n entries of `amounts`: the
// amount of each helper subset, and 0 for the empty set and every subset
// with the base station.
ViolationStatus amounts_from_terms(const float* terms, const StridedVector<double>& ga_bits,
                                   const StridedVector<double>& dc_bits, double d_lambda,
                                   std::complex<float>* amounts);

}  // namespace velmora::kernels
