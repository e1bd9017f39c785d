// The arithmetic of velmora.rates.rate_ga: the rate at which the base
// station decodes when every helper quantises its observation with a
// Gaussian quantiser at its own rate,
//
//   log2( Re det(h h^H + N) / Re det(N) ),  N = Sigma + I + diag(d),
//   d_i = P_i / (2^b_i - 1),  P_i = Re(|h_i|^2 + Sigma_ii + 1),
//
// over the receivers whose rate exceeds the threshold (the base station's
// rate is +inf, so its d is 0). Every entry is formed as the numpy code forms
// it (mixed real/complex promotion, numpy's complex products, numpy's LU and
// determinant finish), so the rate agrees with numpy's to the last bit or
// two of np.power and np.log2 (see NumpyMath).
#pragma once

#include <complex>

#include "kernels/rate_result.h"
#include "kernels/strided_view.h"

namespace velmora::kernels {

// h: the N+1 channel gains, base station first; sigma: (N+1) x (N+1);
// bits: the N helper rates. H and S are each double or std::complex<double>
// (real or complex h and Sigma); a real pair factors real matrices, as
// numpy does.
//
// Statuses follow the numpy code's order: a NaN rate wins over everything
// (nan_helper_rate), then lengths (shape_mismatch), then the threshold
// (no_receiver_in_use). The caller still applies the function's own checks
// to `rate` (a negative rate raises ValueError).
template <typename H, typename S>
RateResult ga_rate(const StridedVector<H>& h, const StridedMatrix<S>& sigma,
                   const StridedVector<double>& bits, double min_useful_bits,
                   const NumpyMath& math,
                   Precision precision = Precision::double_precision);

}  // namespace velmora::kernels
