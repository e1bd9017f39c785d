#include "kernels/ga_rate.h"

#include <cmath>
#include <memory>

#include "kernels/fp_requirements.h"
#include "kernels/receiver_model.h"

namespace velmora::kernels {

template <typename H, typename S>
RateResult ga_rate(const StridedVector<H>& h, const StridedMatrix<S>& sigma,
                   const StridedVector<double>& bits, double min_useful_bits,
                   const NumpyMath& math) {
    for (std::ptrdiff_t i = 0; i < bits.size; ++i) {
        if (std::isnan(bits[i])) return {RateStatus::nan_helper_rate};
    }
    if (h.size != bits.size + 1 || sigma.order != h.size) return {RateStatus::shape_mismatch};

    // v_bits_u = [inf, bits...] > threshold; the base station passes unless
    // the threshold is +inf or NaN.
    const auto rate_of = [&](std::ptrdiff_t k) { return k == 0 ? HUGE_VAL : bits[k - 1]; };
    int use[kMaxOrder];
    int n = 0;
    for (std::ptrdiff_t k = 0; k < h.size; ++k) {
        if (rate_of(k) > min_useful_bits) {
            if (n == kMaxOrder) return {RateStatus::too_many_receivers};
            use[n++] = static_cast<int>(k);
        }
    }
    if (n == 0) return {RateStatus::no_receiver_in_use};

    auto model = std::make_unique<detail::ReceiverModel<H, S>>();
    if (!model->build(h, sigma, use, n, math.arrays)) return {RateStatus::not_reproduced};

    // d_i = P_i / (2^b_i - 1), P_i the real part of the diagonal of
    // signal + noise; for the base station 2^inf - 1 = inf and d_0 = 0.
    double distortion[kMaxOrder];
    for (int i = 0; i < n; ++i) {
        const double power = real_part(plus(model->signal[i][i], model->noise[i][i]));
        distortion[i] = power / (math.power(2.0, rate_of(use[i])) - 1.0);
    }

    using M = decltype(plus(H{}, S{}));
    M total[kMaxOrder * kMaxOrder];      // signal + total noise, column-major
    S total_noise[kMaxOrder * kMaxOrder];
    detail::fill_columns(total_noise, n, [&](int i, int j) {
        return plus(model->noise[i][j], i == j ? distortion[i] : 0.0);
    });
    detail::fill_columns(total, n, [&](int i, int j) {
        return plus(model->signal[i][j], total_noise[i + j * n]);
    });

    // A before B, as the numpy code evaluates them; both factorisations
    // overwrite their copies.
    const auto a = detail::determinant_of_columns(total, n, math.lu);
    if (!a) return {RateStatus::not_reproduced};
    const auto b = detail::determinant_of_columns(total_noise, n, math.lu);
    if (!b) return {RateStatus::not_reproduced};
    return {RateStatus::ok, math.log2(real_part(*a) / real_part(*b))};
}

template RateResult ga_rate(const StridedVector<double>&, const StridedMatrix<double>&,
                            const StridedVector<double>&, double, const NumpyMath&);
template RateResult ga_rate(const StridedVector<double>&, const StridedMatrix<cdouble>&,
                            const StridedVector<double>&, double, const NumpyMath&);
template RateResult ga_rate(const StridedVector<cdouble>&, const StridedMatrix<double>&,
                            const StridedVector<double>&, double, const NumpyMath&);
template RateResult ga_rate(const StridedVector<cdouble>&, const StridedMatrix<cdouble>&,
                            const StridedVector<double>&, double, const NumpyMath&);

}  // namespace velmora::kernels
