// The covariance of the compressed observations that rate_ga and orlisk_cts
// both build, over a list of receivers at their own Gaussian-quantiser rates:
//
//   total noise  N = Sigma_u + I + diag(d),  d_i = P_i / (2^b_i - 1),
//   total        h_u h_u^H + N,              P_i = Re(|h_i|^2 + Sigma_ii + 1),
//
// entry by entry as the numpy code forms them (the base station's rate is
// +inf, so its d is 0).
#pragma once

#include "kernels/array_arithmetic.h"
#include "kernels/kernel_limits.h"
#include "kernels/rate_result.h"
#include "kernels/scratch.h"
#include "kernels/strided_view.h"

namespace velmora::kernels {

template <typename H, typename S>
struct GaCovariance {
    using M = decltype(plus(H{}, S{}));
    int n = 0;
    // Column-major, order n: element (i, j) at [i + j * n].
    Scratch<M, kMaxOrder * kMaxOrder> total;
    Scratch<S, kMaxOrder * kMaxOrder> total_noise;

    // Receivers use[0..count-1] (indices into h and Sigma), count <=
    // kMaxOrder, at rates rates[0..count-1]. False when an entry in use is
    // not finite.
    bool build(const StridedVector<H>& h, const StridedMatrix<S>& sigma, const int* use,
               const double* rates, int count, const NumpyMath& math,
               Precision precision = Precision::double_precision);

    StridedMatrix<M> total_matrix() const { return {total.data(), n, 1, n}; }
};

}  // namespace velmora::kernels
