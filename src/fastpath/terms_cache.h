// The subset terms of the last determinant tables that orlisk_cts made, by
// what each table was made from. An optimiser's finite differences step the
// post-compression rates and d_lambda one coordinate at a time, which leaves
// the table, and so its logarithms, as they were: in opt_dc about a third
// of the entropy-condition evaluations find their terms here.
#pragma once

#include <complex>

namespace velmora::fastpath {

// Tables of up to this order are kept.
inline constexpr int kTermsCacheOrder = 9;

class TermsCache {
public:
    // What a table is made from: the receivers in use, their gains, their
    // covariance entries and pre-compression rates, and the element types
    // and the channel's precision (which decide how the products round).
    struct Source {
        int n = 0;
        bool complex_channel = false;
        bool complex_covariance = false;
        bool single_precision_channel = false;
        int use[kTermsCacheOrder];
        // Real and imaginary parts side by side; sigma row-major, order n.
        double h[2 * kTermsCacheOrder];
        double sigma[2 * kTermsCacheOrder * kTermsCacheOrder];
        double rates[kTermsCacheOrder];

        void set_h(int i, std::complex<double> z) { h[2 * i] = z.real(), h[2 * i + 1] = z.imag(); }
        void set_sigma(int i, int j, std::complex<double> z) {
            sigma[2 * (i * n + j)] = z.real(), sigma[2 * (i * n + j) + 1] = z.imag();
        }

        // Bit for bit over the entries in use, so -0.0 differs from 0.0.
        bool same_as(const Source& other) const;
    };

    // The 2^n terms kept for a table made from `source`, or null. Terms made
    // while numpy ignored underflow may skip arithmetic whose only effect
    // is the underflow flag (see make_terms), so they serve only while it
    // still does (`underflow_ignored`).
    const float* find(const Source& source, bool underflow_ignored);
    // Keeps a copy of the terms of a table whose making raised no
    // floating-point flag, so that using them again skips nothing numpy
    // would report; `made_ignoring_underflow` as above.
    void keep(const Source& source, const float* terms, bool made_ignoring_underflow);

private:
    struct Entry {
        bool filled = false;
        bool made_ignoring_underflow = false;
        Source source;
        float terms[1 << kTermsCacheOrder];
    };
    // A new table replaces the entry other than the last one found: the
    // finite differences come back to their base point's table after the
    // steps that change it, so the base point's stays.
    Entry entries_[2];
    int last_found_ = 0;
};

}  // namespace velmora::fastpath
