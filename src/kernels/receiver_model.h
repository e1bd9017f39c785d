// The covariances every rate formula starts from, over a list of receivers:
// the receiver noise Sigma + I and the signal h h^H, entry by entry as
// numpy's array expressions produce them. Internal to the rate kernels.
#pragma once

#include "kernels/array_arithmetic.h"
#include "kernels/kernel_limits.h"
#include "kernels/rate_result.h"
#include "kernels/scratch.h"
#include "kernels/strided_view.h"

namespace velmora::kernels::detail {

// Receivers `use[0..n-1]` (indices into h and Sigma), n <= kMaxOrder.
template <typename H, typename S>
struct ReceiverModel {
    int n = 0;
    Scratch<S[kMaxOrder], kMaxOrder> noise;   // nda_interf_u + np.identity(n)
    Scratch<H[kMaxOrder], kMaxOrder> signal;  // np.outer(h_u, h_u.conj())

    // False when an entry of h or Sigma in use is not finite.
    bool build(const StridedVector<H>& h, const StridedMatrix<S>& sigma, const int* use, int count,
               const NumpyMath& math, Precision precision) {
        n = count;
        const bool single = precision == Precision::single_precision;
        for (int i = 0; i < n; ++i) {
            if (!is_finite(h[use[i]])) return false;
            for (int j = 0; j < n; ++j) {
                const S s = sigma(use[i], use[j]);
                if (!is_finite(s)) return false;
                noise[i][j] = plus(s, i == j ? 1.0 : 0.0);
                signal[i][j] =
                    single ? widened(times_conj(narrowed(h[use[i]]), narrowed(h[use[j]]),
                                                math.complex64_arrays))
                           : times_conj(h[use[i]], h[use[j]], math.arrays);
            }
        }
        return true;
    }
};

// The column-major copy the determinant kernels factor.
template <typename T, typename F>
void fill_columns(T* columns, int n, F entry) {
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) columns[i + j * n] = entry(i, j);
    }
}

}  // namespace velmora::kernels::detail
