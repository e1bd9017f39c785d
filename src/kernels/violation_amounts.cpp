#include "kernels/violation_amounts.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/complex64_scalar_math.h"
#include "kernels/fp_requirements.h"
#include "kernels/kernel_limits.h"
#include "kernels/scratch.h"

namespace velmora::kernels {

namespace complex64_scalar {

bool log2_real_matches_clogf() {
    static const bool matches = [] {
        // Each branch, near its edges, with small and large imaginary parts.
        const float parts[] = {1.0f + 0x1p-23f, 1.25f, 1.999f, 0.5f, 0.75f, 1.0f - 0x1p-24f,
                               0.4f, 3.0f, 1e-20f, 1e20f, 0.70710677f, 0.6f};
        const float others[] = {0.0f, 1e-30f, 0x1p-25f, 1e-7f, 0.1f, 0.3f, 0.55f, 0.9f};
        for (float a : parts) {
            for (float b : others) {
                for (const cfloat z : {cfloat{a, b}, cfloat{-b, a}, cfloat{a, -b}}) {
                    float real;
                    const float full = log2(z).real();
                    if (log2_real_of(z.real(), z.imag(), real) &&
                        std::memcmp(&real, &full, sizeof real) != 0)
                        return false;
                }
            }
        }
        return true;
    }();
    return matches;
}

}  // namespace complex64_scalar

namespace {

using cfloat = std::complex<float>;
namespace c64 = complex64_scalar;

// a * b / c on complex64 scalars, the product formed first: the argument
// of np.log2 in the subset terms.
cfloat ratio(cfloat a, cfloat b, cfloat c) { return c64::divide(c64::multiply(a, b), c); }

bool unit_real_part(cfloat z) { return std::fabs(z.real()) == 1.0f; }

// A positive normal float with imaginary part +0, as shared eliminations
// make the entries of their tables.
bool positive_real(cfloat z) {
    const float re = z.real(), im = z.imag();
    std::uint32_t re_bits, im_bits;
    std::memcpy(&re_bits, &re, sizeof re_bits);
    std::memcpy(&im_bits, &im, sizeof im_bits);
    // Sign bit clear and exponent field neither 0 nor all ones.
    constexpr std::uint32_t kSmallestNormal = 0x00800000u, kInfinity = 0x7f800000u;
    return im_bits == 0 && re_bits - kSmallestNormal < kInfinity - kSmallestNormal;
}

// numpy's complex64 product and Smith quotient of such numbers have
// imaginary part +0 and real parts a * b and p * (1 / c): the operations on
// the zero parts give zeros exactly and raise nothing, so the real parts'
// operations alone give the same bits and flags.
cfloat real_ratio(float a, float b, float reciprocal_c) { return {(a * b) * reciprocal_c, 0.0f}; }

// The highest bit of each set of a walk through 1, 2, 3, ... in order,
// kept as the sets grow.
class HighestBit {
public:
    unsigned of(unsigned set) {
        if (set >= 2 * bit_) bit_ *= 2;
        return bit_;
    }

private:
    unsigned bit_ = 1;
};

// The real part of np.log2(z) for the terms; the parts are read from
// memory one by one (see complex64_scalar_math.h). A quotient of a real
// table has imaginary part +0, passed as the constant it is.
VELMORA_ALWAYS_INLINE float log2_real(const cfloat& z, bool real_part_alone, bool real_quotient) {
    float real;
    if (real_part_alone && (real_quotient ? c64::log2_real_of(z.real(), 0.0f, real)
                                          : c64::log2_real_of(z.real(), z.imag(), real)))
        return real;
    return c64::log2(z).real();
}

}  // namespace

ViolationStatus subset_terms(const cfloat* dets, int n, bool numpy_table, bool underflow_ignored,
                             float* terms) {
    // Where numpy ignores underflow, the imaginary parts of the logarithms
    // (which raise nothing else) need not be computed.
    const bool real_part_alone = underflow_ignored && c64::log2_real_matches_clogf();
    if (n < 1) return ViolationStatus::shape_mismatch;
    if (n > kMaxOrder) return ViolationStatus::too_many_receivers;
    const unsigned full = (1u << n) - 1;
    // Entry 0, the empty set's, is never read.
    bool real_table = true;
    for (unsigned m = 1; m <= full; ++m) real_table &= positive_real(dets[m]);
    for (unsigned m = 0; m <= (real_table ? 0 : full); ++m) {
        if (!std::isfinite(dets[m].real()) || !std::isfinite(dets[m].imag())) {
            return ViolationStatus::non_finite_determinant;
        }
    }
    const unsigned helper_sets = 1u << (n - 1);  // indices without the base station's bit
    // The base station alone: no helper set, no quotient, no flag.
    if (helper_sets == 1) return ViolationStatus::ok;
    float* correlation = terms;
    float* mutual_information = terms + helper_sets;
    // The logarithms (of which only the real parts are used) a block of sets
    // at a time: the quotients are stored first and their logarithms taken
    // in a second pass, so that clogf reads each argument from memory written
    // well before. An argument assembled from its parts just before the call
    // stalls the processor's store-to-load forwarding, at about the cost of
    // the logarithm itself.
    constexpr unsigned kBlock = 32;
    Scratch<cfloat, 2 * kBlock> quotients;
    bool single[kBlock];
    // Every mutual-information quotient divides by the whole table's determinant.
    const c64::Divisor by_full(dets[full]);
    const float reciprocal_full = real_table ? 1.0f / dets[full].real() : 0.0f;
    HighestBit top;
    for (unsigned first = 1; first < helper_sets; first += kBlock) {
        const unsigned end = helper_sets - first < kBlock ? helper_sets : first + kBlock;
        for (unsigned set = first; set < end; ++set) {
            const unsigned rest = set - top.of(set);
            single[set - first] = rest == 0;
            // Each new member against the members before it; a one-member
            // set has no such term.
            cfloat* pair = &quotients[2 * (set - first)];
            if (real_table) {
                if (rest != 0)
                    pair[0] = real_ratio(dets[set - rest].real(), dets[rest].real(), 1.0f / dets[set].real());
                pair[1] = real_ratio(dets[set].real(), dets[full - set].real(), reciprocal_full);
            } else {
                if (rest != 0) pair[0] = ratio(dets[set - rest], dets[rest], dets[set]);
                pair[1] = by_full.divide_into(c64::multiply(dets[set], dets[full - set]));
            }
        }
        if (!numpy_table) {
            for (unsigned set = first; set < end; ++set) {
                if ((!single[set - first] && unit_real_part(quotients[2 * (set - first)])) ||
                    unit_real_part(quotients[2 * (set - first) + 1]))
                    return ViolationStatus::noise_sensitive;
            }
        }
        for (unsigned set = first; set < end; ++set) {
            correlation[set] = single[set - first]
                                   ? 0.0f
                                   : log2_real(quotients[2 * (set - first)], real_part_alone, real_table);
            mutual_information[set] = log2_real(quotients[2 * (set - first) + 1], real_part_alone, real_table);
        }
    }
    // Correlation of the members, taken from the least significant bit up.
    // A one-member set's sum stays the int 0, which subtracts as 0.0;
    // otherwise the first term is added to complex64 zero. The sum of a set
    // is that of the set without its highest member plus its own term, added
    // in the same order, so it is taken from there (a smaller index, final
    // already).
    HighestBit sum_top;
    for (unsigned set = 1; set < helper_sets; ++set) {
        const unsigned rest = set - sum_top.of(set);
        if (rest != 0) correlation[set] = correlation[rest] + correlation[set];
    }
    return ViolationStatus::ok;
}

// The helper sets of up to ten receivers have their rate sums on the stack.
constexpr std::size_t kSumsOnStack = 1u << 9;

ViolationStatus amounts_from_terms(const float* terms, const StridedVector<double>& ga_bits,
                                   const StridedVector<double>& dc_bits, double d_lambda,
                                   cfloat* amounts) {
    if (ga_bits.size != dc_bits.size || ga_bits.size < 1) return ViolationStatus::shape_mismatch;
    if (ga_bits.size > kMaxOrder) return ViolationStatus::too_many_receivers;
    const int n = static_cast<int>(ga_bits.size);
    const unsigned full = (1u << n) - 1;
    const unsigned helper_sets = 1u << (n - 1);
    // The members' rates are summed in index order, as Python's sum adds
    // them, so the sums of a set are those of the set without its last
    // member (its lowest bit) plus that member's rates: one addition each
    // per set. The sets are taken by lowest bit, highest first, so that the
    // sets without it are summed already.
    ScratchOrHeap<double, kSumsOnStack> entropy(helper_sets), dc_sum(helper_sets);
    entropy[0] = dc_sum[0] = 0.0;
    amounts[0] = cfloat{0.0f, 0.0f};
    for (int bit = n - 2; bit >= 0; --bit) {
        const unsigned last = 1u << bit;
        const double ga_last = ga_bits[n - 1 - bit], dc_last = dc_bits[n - 1 - bit];
        for (unsigned rest = 0; rest < helper_sets; rest += 2 * last) {
            const unsigned set = rest | last;
            entropy[set] = entropy[rest] + ga_last;
            dc_sum[set] = dc_sum[rest] + dc_last;
            const double cond_entropy = (entropy[set] - static_cast<double>(terms[set])) -
                                        static_cast<double>(terms[helper_sets + set]);
            amounts[set] = cfloat{static_cast<float>(cond_entropy - (dc_sum[set] + d_lambda)), 0.0f};
        }
    }
    for (unsigned m = helper_sets; m <= full; ++m) amounts[m] = cfloat{0.0f, 0.0f};
    return ViolationStatus::ok;
}

}  // namespace velmora::kernels
