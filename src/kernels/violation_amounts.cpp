#include "kernels/violation_amounts.h"

#include <cmath>

#include "kernels/complex64_scalar_math.h"
#include "kernels/fp_requirements.h"
#include "kernels/kernel_limits.h"

namespace velmora::kernels {

namespace {

using cfloat = std::complex<float>;
namespace c64 = complex64_scalar;

// np.log2(a * b / c) on complex64 scalars, the product formed first. Only
// the real part of the logarithm is ever used.
float log2_ratio_real(cfloat a, cfloat b, cfloat c) {
    return c64::log2(c64::divide(c64::multiply(a, b), c)).real();
}

unsigned highest_bit(unsigned set) {
    unsigned bit = 1;
    while (set >>= 1) bit <<= 1;
    return bit;
}

}  // namespace

ViolationStatus violation_amounts(const cfloat* dets, const StridedVector<double>& ga_bits,
                                  const StridedVector<double>& dc_bits, double d_lambda,
                                  cfloat* amounts) {
    if (ga_bits.size != dc_bits.size || ga_bits.size < 1) return ViolationStatus::shape_mismatch;
    if (ga_bits.size > kMaxOrder) return ViolationStatus::too_many_receivers;
    const int n = static_cast<int>(ga_bits.size);
    const unsigned full = (1u << n) - 1;
    for (unsigned m = 0; m <= full; ++m) {
        if (!std::isfinite(dets[m].real()) || !std::isfinite(dets[m].imag())) {
            return ViolationStatus::non_finite_determinant;
        }
    }
    for (unsigned m = 0; m <= full; ++m) amounts[m] = cfloat{0.0f, 0.0f};

    const unsigned helper_sets = 1u << (n - 1);  // indices without the base station's bit
    // The correlation sums of the helper sets are kept, while the loop runs,
    // in the real parts of the elements above them (the sets with the base
    // station), which end as 0.
    auto correlation = [&](unsigned set) -> float& {
        return reinterpret_cast<float(&)[2]>(amounts[helper_sets + set])[0];
    };
    for (unsigned set = 1; set < helper_sets; ++set) {
        // Rates of the members in index order, i.e. most significant bit first.
        double entropy_include = 0.0;
        double dc_sum = 0.0;
        for (int item = 0; item < n; ++item) {
            if (set & (1u << (n - 1 - item))) {
                entropy_include += ga_bits[item];
                dc_sum += dc_bits[item];
            }
        }
        // Correlation of the members, taken from the least significant bit
        // up: each new member against the members before it. A one-member
        // set adds nothing and the sum stays the int 0, which subtracts as
        // 0.0; otherwise the first term is added to complex64 zero. The sum
        // of a set is that of the set without its highest member plus one
        // term, added in the same order, so it is taken from there.
        const unsigned top = highest_bit(set);
        const unsigned rest = set - top;
        const float entropy_exclude =
            rest == 0 ? 0.0f
                      : correlation(rest) + log2_ratio_real(dets[top], dets[rest], dets[set]);
        correlation(set) = entropy_exclude;
        const float mutual_information = log2_ratio_real(dets[set], dets[full - set], dets[full]);
        const double cond_entropy = (entropy_include - static_cast<double>(entropy_exclude)) -
                                    static_cast<double>(mutual_information);
        amounts[set] = cfloat{static_cast<float>(cond_entropy - (dc_sum + d_lambda)), 0.0f};
    }
    for (unsigned m = helper_sets; m <= full; ++m) amounts[m] = cfloat{0.0f, 0.0f};
    return ViolationStatus::ok;
}

}  // namespace velmora::kernels
